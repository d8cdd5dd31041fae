#pragma once
// The language-master and domain maintenance tools of the "Deck catalog" card: master language
// backfill, regenerating language variants, the AI clean-up of master domain labels and applying
// its relabelling, syncing deck categories with their masters, backfilling category domains, and
// resetting the cached domains of one language and skill. Each tool queues a job that the backend
// worker carries out; the reset deletes the cached rows itself first (after confirming).
//
// The tools share one state (the backfill limit is also the regenerate limit, the domain backfill
// limit also the reset's), kept in LanguageMasters; one LanguageMastersSection per slot shows the
// tool of its slot. The settings form starts an automatic backfill through
// LanguageMasters::of(context).queueMasterLanguageBackfill.

#include "models/admin_advisor_models.h"
#include "screens/admin/admin_console_section.h"
#include "screens/admin/admin_layout.h"

#include <QStringList>

#include <functional>

#include <qcoro/qcorotask.h>

#include <optional>

namespace admin_widgets {
class ErrorLine;
}
class BusyButton;
class FlowLayout;
class QLineEdit;
class QVBoxLayout;
class ToggleSwitch;
class ToneLabel;

class LanguageMasters final : public QObject {
    Q_OBJECT

public:
    // One run of a tool: busy while its work runs; its failure text and the job it queued.
    struct Run {
        bool busy = false;
        std::optional<QString> error;
        std::optional<QString> jobId;
    };

    // The console's one instance, made on first use.
    static LanguageMasters& of(AdminContext& context);
    ~LanguageMasters() override;

    // Field texts and switches (the widgets write them as the owner edits).
    QString languageBackfillLimit = QStringLiteral("200");
    bool seedMissingMasters = false;
    QString regenerateLanguages;
    bool regenerateIncludeGrammar = false;
    bool regenerateAutoOverride = false;
    QString domainStatsLimit = QStringLiteral("300");
    bool syncAfterApply = true;
    QString categorySyncLimit = QStringLiteral("200");
    QString domainBackfillLimit = QStringLiteral("200");
    bool domainBackfillMissingOnly = true;
    QString domainResetLanguage = QStringLiteral("English");
    QString domainResetSkill = QStringLiteral("Vocabulary");

    Run languageBackfill, languageRegenerate, domainAnalyze, domainApply, categorySync, domainBackfill, domainReset;
    QList<MasterDomainStat> domainStats;
    std::optional<MasterDomainNormalization> domainNormalization;
    std::optional<qint64> domainResetDeletedCount;

    // `targets` none: the backend settings' languages. Silent: failed preconditions say nothing.
    QCoro::Task<> queueMasterLanguageBackfill(bool silent = false, std::optional<QStringList> targets = std::nullopt);
    QCoro::Task<> queueMasterLanguageRegenerate();
    QCoro::Task<> runMasterDomainNormalization();
    QCoro::Task<> queueMasterDomainApply();
    QCoro::Task<> queueMasterCategorySync();
    QCoro::Task<> queueDomainBackfill();
    QCoro::Task<> resetDomainCache();

    QCoro::Task<QList<MasterDomainStat>> loadMasterDomainStats(qint64 limit);

    void notify() { emit changed(); }

signals:
    void changed();

private:
    explicit LanguageMasters(AdminContext& context);
    // The common course of a queue action after its guards.
    QCoro::Task<> queueJob(Run LanguageMasters::*run, std::function<Json()> request, QString jobType,
                           bool reloadJobs);
    QString failureText(const std::exception& e) const;

    AdminContext& m_context;
    LifetimeToken m_lifetime;
};

class LanguageMastersSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    LanguageMastersSection(AdminSlot slot, AdminContext& context, QWidget* parent = nullptr);
    ~LanguageMastersSection() override;

    AdminSlot slot() const { return m_slot; }
    LanguageMasters& state() const { return m_state; }

private:
    QLineEdit* limitField(const QString& label, QString LanguageMasters::*text, int width = 120,
                          const QString& objectName = {});
    ToggleSwitch* switchField(const QString& label, bool LanguageMasters::*value, const QString& objectName);
    BusyButton* actionButton(const QString& label, const QString& icon, const QString& busyLabel,
                             QCoro::Task<> (LanguageMasters::*action)(), const QString& objectName);
    void addRunLines(LanguageMasters::Run LanguageMasters::*run);
    void refresh();
    QWidget* normalizationPanel() const;

    AdminSlot m_slot;
    LanguageMasters& m_state;
    QVBoxLayout* m_layout;
    FlowLayout* m_row;
    QList<std::pair<BusyButton*, LanguageMasters::Run LanguageMasters::*>> m_buttons;
    QList<std::pair<admin_widgets::ErrorLine*, LanguageMasters::Run LanguageMasters::*>> m_errors;
    QList<std::pair<QWidget*, LanguageMasters::Run LanguageMasters::*>> m_chips;
    BusyButton* m_apply = nullptr;
    ToggleSwitch* m_autoOverride = nullptr;
    QWidget* m_deletedChip = nullptr;
    QWidget* m_panel = nullptr;
};
