#pragma once
// The grammar coverage map and its audit, in the "Deck catalog" card: the owner edits which
// grammar domains apply per language, sees per entry how many audited decks were checked and
// found unsupported, excludes a failing deck topic for a language (deleting that deck), queues
// the audit job and turns the open audit issues into map entries or resolves them.

#include "models/grammar_support.h"
#include "screens/admin/admin_console_section.h"

#include <qcoro/qcorotask.h>

class BusyButton;
class QLineEdit;
class QVBoxLayout;
class ToggleSwitch;
class ToneLabel;
namespace admin_widgets {
class ErrorLine;
class ListBox;
}

class GrammarCoverageSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    static constexpr int kEntriesHeight = 240;
    static constexpr int kIssuesHeight = 260;

    explicit GrammarCoverageSection(AdminContext& context, QWidget* parent = nullptr);
    ~GrammarCoverageSection() override;

    void tabEntered() override;

    QCoro::Task<> loadEntries(bool silent = false);
    QCoro::Task<> loadResults();
    QCoro::Task<> loadIssues(bool silent = false);
    QCoro::Task<> saveEntry();
    QCoro::Task<> editEntry(GrammarSupportEntry entry);
    QCoro::Task<> deleteEntry(GrammarSupportEntry entry);
    QCoro::Task<> excludeTopic(GrammarAuditResult result);
    QCoro::Task<> resolveIssue(GrammarAuditIssue issue, QString resolution);
    QCoro::Task<> applyFromIssue(GrammarAuditIssue issue, bool supported);
    QCoro::Task<> queueAudit();
    void showResults(const GrammarSupportEntry& entry);

    const QList<GrammarSupportEntry>& entries() const { return m_entries; }
    const QList<GrammarAuditIssue>& issues() const { return m_issues; }
    const QList<GrammarAuditResult>& results() const { return m_results; }

private:
    void refresh();
    void rebuildEntries();
    void rebuildIssues();
    QWidget* entryRow(const GrammarSupportEntry& entry);
    QWidget* issueRow(const GrammarAuditIssue& issue);
    QWidget* resultRow(const GrammarAuditResult& result);

    LifetimeToken m_lifetime;
    QList<GrammarSupportEntry> m_entries;
    QList<GrammarAuditResult> m_results;
    QList<GrammarAuditIssue> m_issues;
    bool m_loading = false;
    bool m_saving = false;
    bool m_loaded = false;
    bool m_resultsLoading = false;
    bool m_resultsLoaded = false;
    bool m_issuesLoading = false;
    bool m_issuesLoaded = false;
    bool m_auditQueuing = false;
    std::optional<QString> m_error;
    std::optional<QString> m_auditError;
    std::optional<QString> m_auditJobId;

    QLineEdit* m_language;
    QLineEdit* m_domain;
    QLineEdit* m_reason;
    ToggleSwitch* m_supported;
    ToneLabel* m_supportedLabel;
    BusyButton* m_save;
    BusyButton* m_load;
    admin_widgets::ErrorLine* m_errorLine;
    admin_widgets::ListBox* m_entriesBox;
    QVBoxLayout* m_entriesLayout;
    QLineEdit* m_limit;
    QLineEdit* m_auditLanguage;
    ToggleSwitch* m_forceAi;
    ToggleSwitch* m_openOnly;
    BusyButton* m_runAudit;
    BusyButton* m_loadIssues;
    QWidget* m_queuedHolder;
    QWidget* m_queuedChip = nullptr;
    admin_widgets::ErrorLine* m_auditErrorLine;
    admin_widgets::ListBox* m_issuesBox;
    QVBoxLayout* m_issuesLayout;
};
