#pragma once
// The box under the deck detail page's header: who may see the deck, its catalogue rating and the
// learner's own, and the actions on the catalogue copy (visibility, share, rate, report). The
// panel only shows what the page gives it and reports presses; the page runs the actions, with
// the three small dialogs below.

#include "models/deck_enums.h"
#include "uikit/card.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

class FlowLayout;
class QComboBox;
class QPushButton;
class ToneLabel;

// A fully rounded pill: a small icon and a label.
class MetaPill final : public QWidget {
    Q_OBJECT
public:
    MetaPill(const QString& icon, const QString& name, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QString label() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QString m_icon;
    ToneLabel* m_label;
};

struct DeckAccessView {
    DeckVisibility visibility = DeckVisibility::Private;
    std::optional<double> ratingAverage;
    std::optional<qint64> ratingCount;
    std::optional<int> userRating;
    bool showVisibilitySelector = false;
    bool showShare = false;
    bool showRate = false;
    bool showReport = false;
    bool updatingVisibility = false;
    bool rating = false;
};

namespace access_panel {
// "★ 4.5 (12)", or "No ratings yet" without an average.
QString ratingLabel(std::optional<double> average, std::optional<qint64> count);
// "Your rating: 4 ★", or "Not rated".
QString userRatingLabel(std::optional<int> rating);

inline const QStringList& reportReasons() {
    static const QStringList reasons{QStringLiteral("Incorrect information"), QStringLiteral("Offensive or unsafe"),
                                     QStringLiteral("Low quality"), QStringLiteral("Other")};
    return reasons;
}

struct ReportInput {
    QString reason;
    std::optional<QString> details;  // trimmed, none when blank
};

QCoro::Task<std::optional<int>> showRatingDialog(QWidget* anchor, std::optional<int> current);
QCoro::Task<std::optional<ReportInput>> showReportDialog(QWidget* anchor);
// Answers the trimmed address; "Share" with a blank field keeps the dialog open.
QCoro::Task<std::optional<QString>> showShareDialog(QWidget* anchor);
}  // namespace access_panel

class DeckAccessPanel final : public Card {
    Q_OBJECT
public:
    explicit DeckAccessPanel(QWidget* parent = nullptr);
    void apply(const DeckAccessView& view);

Q_SIGNALS:
    void visibilityChosen(DeckVisibility visibility);
    void shareRequested();
    void rateRequested();
    void reportRequested();

private:
    DeckAccessView m_view;
    MetaPill* m_visibilityPill;
    MetaPill* m_ratingPill;
    MetaPill* m_userPill;
    QWidget* m_selector;
    QComboBox* m_visibility;
    QWidget* m_actions;
    QPushButton* m_share;
    QPushButton* m_rate;
    QPushButton* m_report;
};
