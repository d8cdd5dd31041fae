#pragma once
// Modal surfaces drawn inside the page instead of separate windows: an awaitable Overlay (base of
// Dialog and BottomSheet) and the OverlayHost that dims the page and places them. No nested event
// loop: callers `co_await overlay->result()`.
//
// An overlay opens with the keyboard in its first field (its text selected), or on the overlay
// itself when it has none. The keyboard stays in the top overlay while it is open: Tab and Backtab
// cycle through its controls, and focus that leaves it for the page behind is brought back. When an overlay closes,
// the focus goes back to where it was when the overlay opened.

#include "platform/async.h"

#include <QAbstractButton>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <optional>

class Overlay;

class OverlayHost final : public QWidget {
    Q_OBJECT

public:
    // The host of the widget's page, created on first use.
    static OverlayHost* of(QWidget* widget);
    // The host of the widget's page if it has one.
    static OverlayHost* find(QWidget* widget);

    QList<Overlay*> overlays() const;
    Overlay* topOverlay() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    explicit OverlayHost(QWidget* page);
    friend class Overlay;
    void add(Overlay* overlay);
    void removed(Overlay* overlay);
    void relayout();
    // Focus that went to the page behind the top overlay (a control inside it hid or was
    // disabled, a click, a shortcut) comes back into the overlay.
    void keepFocusInside(QWidget* old, QWidget* now);

    QList<QPointer<Overlay>> m_overlays;
};

class Overlay : public QWidget {
    Q_OBJECT

public:
    enum class Placement { Center, Bottom };
    using Answer = std::optional<QVariant>;

    ~Overlay() override;

    // Shows the overlay over the page of `anchor`. An overlay opens once.
    void open(QWidget* anchor);

    // Completes with the answer, or with none when the overlay is dismissed or destroyed unanswered.
    Future<Answer> result() const { return m_promise.future(); }

    // Closes with an answer.
    void finish(QVariant answer);
    // Closes without an answer (escape, a click on the dimmed page, a close button).
    void dismiss();

    bool isDismissible() const { return m_dismissible; }
    void setDismissible(bool dismissible) { m_dismissible = dismissible; }
    Placement placement() const { return m_placement; }
    bool isClosed() const { return m_closed; }

    // The action Return and Enter press while the focus is on no button of the overlay (a field,
    // the overlay itself); none: those keys do nothing here. A focused button is pressed by them
    // itself (ButtonKeys).
    void setDefaultButton(QAbstractButton* button) { m_default = button; }
    QAbstractButton* defaultButton() const { return m_default; }

    // Largest width the overlay takes.
    int maximumOverlayWidth() const { return m_maxWidth; }
    void setMaximumOverlayWidth(int width) { m_maxWidth = width; }
    // The radius of its rounded corners (a bottom overlay on the page's edge rounds its top ones).
    int cornerRadius() const { return m_radius; }
    void setCornerRadius(int radius) { m_radius = radius; }
    // Room kept between a bottom overlay and the page's sides and bottom; with some, it floats
    // with all four corners rounded.
    int edgeInset() const { return m_edgeInset; }
    void setEdgeInset(int inset) { m_edgeInset = inset; }

Q_SIGNALS:
    void closed(bool answered);

protected:
    Overlay(Placement placement, QWidget* parent);
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    friend class OverlayHost;
    void closeWith(Answer answer);
    // The overlay's controls that Tab reaches, in the window's tab order.
    QList<QWidget*> tabChain() const;
    // Puts the keyboard in the first field, else on the overlay.
    void takeFirstFocus();

    Placement m_placement;
    Promise<Answer> m_promise;
    bool m_dismissible = true;
    bool m_closed = false;
    int m_maxWidth = 560;
    int m_radius = 28;
    int m_edgeInset = 0;
    QPointer<QWidget> m_focusBefore;
    QPointer<QAbstractButton> m_default;
};
