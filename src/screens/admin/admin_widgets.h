#pragma once
// The console's shared pieces: the collapsible section card, the segmented pill bar, the busy
// action button, and the layout helpers every section's content uses (sub-section heading with its
// description, the wrapping controls row, the labelled field, the error line, the fixed-height
// list box with its centred empty line, the queued-job chip).

#include "theme/app_theme.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTextEdit>
#include <QWidget>

#include <functional>
#include <optional>

class FlowLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QStackedLayout;
class QToolButton;
class QVariantAnimation;
class QVBoxLayout;
class ToneLabel;

// A framed card with a title, a muted subtitle, an optional header button and an expand icon.
// Starts collapsed; a press anywhere on the header outside the header button toggles it.
class AdminSectionCard final : public QWidget {
    Q_OBJECT

public:
    AdminSectionCard(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    QString title() const;
    QString subtitle() const;
    // The card keeps the button; its clicks stay its own.
    void setTrailing(QWidget* button);
    QWidget* trailing() const { return m_trailing; }
    QVBoxLayout* content() const { return m_content; }
    QWidget* body() const { return m_body; }
    QWidget* header() const { return m_header; }

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    void toggle() { setExpanded(!m_expanded); }

signals:
    void expandedChanged(bool expanded);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshIcon();

    ToneLabel* m_title;
    ToneLabel* m_subtitle;
    QWidget* m_header;
    QWidget* m_trailing = nullptr;
    QToolButton* m_expandButton;
    QWidget* m_body;
    QVBoxLayout* m_content;
    bool m_expanded = false;
};

// One segment of an ActionPillBar; without an action the segment is dimmed and ignores presses.
struct ActionPillItem {
    QString label;
    QString icon;
    bool busy = false;
    std::function<void()> onPressed;
};

// A capsule of equally wide 44 px segments, separated by lines.
class ActionPillBar final : public QWidget {
    Q_OBJECT

public:
    explicit ActionPillBar(QWidget* parent = nullptr);

    void setItems(QList<ActionPillItem> items);
    const QList<ActionPillItem>& items() const { return m_items; }
    int segmentAt(const QPoint& pos) const;
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void syncAnimation();

    QList<ActionPillItem> m_items;
    QVariantAnimation* m_spin;
    double m_turn = 0;
};

// An action button: icon and label, or, while busy, a turning spinner and the busy text, disabled.
class BusyButton final : public QPushButton {
    Q_OBJECT

public:
    BusyButton(const QString& label, const QString& icon, const QString& busyLabel, const char* variant,
               QWidget* parent = nullptr);

    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }
    // Enabled when not busy and the condition holds.
    void setAvailable(bool available);
    void setLabel(const QString& label);
    // While busy, this icon in place of the spinner (none: the spinner).
    void setBusyIcon(const QString& icon);

protected:
    bool event(QEvent* event) override;

private:
    void refresh();

    QString m_label;
    QString m_icon;
    QString m_busyLabel;
    QString m_busyIcon;
    bool m_busy = false;
    bool m_available = true;
    bool m_refreshing = false;
    QVariantAnimation* m_spin;
    double m_turn = 0;
};

// The console's tab strip: the labels in one capsule, the selected one on a filled capsule at full
// strength and the others dimmed. Sits in a horizontal scroll area when the width runs short.
class AdminTabStrip final : public QWidget {
    Q_OBJECT

public:
    explicit AdminTabStrip(QStringList labels, QWidget* parent = nullptr);

    QStringList labels() const { return m_labels; }
    int selectedIndex() const { return m_selected; }
    // Selects without emitting tabChosen.
    void setSelectedIndex(int index);
    QRect tabRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void tabChosen(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Left and Right (Home and End) choose the neighbouring (first, last) tab.
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void choose(int index);

    QStringList m_labels;
    int m_selected = 0;
};

namespace admin_widgets {

// The label shows its text as written, never as markup: the console's labels carry topics, titles,
// reasons and messages that come from users, the catalogue, providers and the server.
template <typename Label>
Label* plainText(Label* label) {
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A sub-section heading in the small title style with its muted description line below (none when
// empty).
QWidget* subsectionHeader(const QString& heading, const QString& description, QWidget* parent);
// A row of controls that wraps onto further lines.
QWidget* controlsRow(QWidget* parent, FlowLayout** layout);
// A fixed-width labelled field (240 px unless given).
struct FieldOptions {
    bool enabled = true;
    QString hint;
    int maxLines = 1;
    int minLines = 1;
    int width = 240;
};
QWidget* configTextField(const QString& label, const FieldOptions& options, QWidget* parent, QLineEdit** field,
                         QPlainTextEdit** multiLine = nullptr);
// A line of text in a palette colour that wraps at blanks and, where a run without blanks is wider
// than the line (an address, a token), anywhere inside that run, so that it never widens the
// console. The text is shown exactly as given: selecting and copying it gives it back unchanged.
class ErrorLine final : public QTextEdit {
    Q_OBJECT

public:
    using Slot = QColor AppPalette::*;

    ErrorLine(const TextStyle& style, Slot slot, double opacity, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return m_full; }
    void setTone(Slot slot, double opacity = 1.0);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;

private:
    void applyTone();

    Slot m_slot;
    double m_opacity;
    bool m_applying = false;
    QString m_full;
};

// A line in the error colour, hidden while empty.
ErrorLine* errorLine(QWidget* parent);
void setErrorText(ErrorLine* line, const std::optional<QString>& text);
// The shared thin progress bar (widgets/section_card.h) at the console's 3 px.
QProgressBar* thinProgressBar(QWidget* parent);
// The chip "Queued " + job id.
QWidget* queuedChip(const QString& jobId, QWidget* parent);
// A horizontal line in the line colour.
QWidget* divider(QWidget* parent);

// An icon button that draws the application's focus ring when the keyboard brought it the focus
// (the icon buttons' style sheet draws none of its own).
QToolButton* ringedToolButton(QWidget* parent);

// A box of fixed height that scrolls its list inside and shows one centred muted line instead
// when the list is empty.
class ListBox final : public QWidget {
public:
    ListBox(int height, QWidget* list, QWidget* parent = nullptr);
    // None shows the list.
    void setPlaceholder(const std::optional<QString>& text);
    QString placeholder() const;
    QWidget* list() const { return m_list; }

private:
    QStackedLayout* m_stack;
    ToneLabel* m_line;
    QWidget* m_list;
};

}  // namespace admin_widgets
