#pragma once
// The deck preview backfill and the category cover tools of the "Deck catalog" card: a run that
// queues one preview job per catalogue deck without a preview (and without one waiting), the
// cover style prompt, a cancellable run that draws cover candidates, and the review list where a
// category's candidate is generated, approved or rejected.

#include "models/category_cover.h"
#include "screens/admin/admin_console_section.h"
#include "screens/admin/category_cover_rules.h"

#include <QHash>
#include <QPixmap>
#include <QSet>

#include <qcoro/qcorotask.h>

#include <memory>

namespace admin_widgets {
class ErrorLine;
}
class BusyButton;
class QPlainTextEdit;
class QProgressBar;
class QVBoxLayout;
class ToggleSwitch;
class ToneLabel;

class CategoryCoversSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    static constexpr int kReviewHeight = 320;
    static constexpr int kThumbSize = 72;

    explicit CategoryCoversSection(AdminContext& context, QWidget* parent = nullptr);
    ~CategoryCoversSection() override;

    QCoro::Task<> backfillPreviews();
    QCoro::Task<> backfillCovers();
    void cancelCoverBackfill();
    QCoro::Task<> loadReview();
    QCoro::Task<> saveStyle();
    enum class RowAction { generate, approve, reject };
    QCoro::Task<> rowAction(cover_rules::CoverTarget target, RowAction action);

    const QList<cover_rules::CoverTarget>& targets() const { return m_targets; }
    const cover_rules::RunControl& coverRun() const { return *m_coverRun; }
    const cover_rules::RunControl& previewRun() const { return *m_previewRun; }

private:
    QCoro::Task<QList<DeckSummary>> runDecks();
    void refresh();
    void rebuildReview();
    QWidget* reviewRow(const cover_rules::CoverTarget& target);
    void requestThumb(const cover_rules::CoverTarget& target, bool candidate);

    LifetimeToken m_lifetime;
    std::shared_ptr<cover_rules::RunControl> m_previewRun;
    std::shared_ptr<cover_rules::RunControl> m_coverRun;
    bool m_previewRunning = false;
    bool m_coverRunning = false;
    bool m_reviewLoading = false;
    bool m_styleSaving = false;
    bool m_fillingStyle = false;
    std::optional<QString> m_previewMessage;
    std::optional<QString> m_coverMessage;
    std::optional<QString> m_styleMessage;
    std::optional<QString> m_reviewError;

    QList<cover_rules::CoverTarget> m_targets;
    QSet<QString> m_approvedKeys;
    QHash<QString, CategoryCoverCandidate> m_candidates;
    QSet<QString> m_busyKeys;
    QHash<QString, QPixmap> m_thumbs;       // by cover key and side ("c:" candidate, "a:" approved)
    QSet<QString> m_thumbRequests;

    BusyButton* m_previewButton;
    ToneLabel* m_previewChip;
    QProgressBar* m_previewProgress;
    admin_widgets::ErrorLine* m_previewError;
    QPlainTextEdit* m_style;
    BusyButton* m_styleButton;
    ToggleSwitch* m_onlyMissing;
    BusyButton* m_coverButton;
    QWidget* m_stopButton;
    ToneLabel* m_coverChip;
    QProgressBar* m_coverProgress;
    admin_widgets::ErrorLine* m_styleError;
    admin_widgets::ErrorLine* m_coverError;
    BusyButton* m_loadButton;
    admin_widgets::ErrorLine* m_reviewErrorLine;
    QProgressBar* m_reviewProgress;
    QWidget* m_reviewBox;
    QWidget* m_reviewList;
    QVBoxLayout* m_reviewLayout;
};
