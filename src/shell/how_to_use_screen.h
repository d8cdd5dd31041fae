#pragma once
// The how-to guide: a full page that walks through the application's main pages, one step per
// page with a short explanation and a mock-up, a step progress bar, and Back, Skip and Next/Done.
// It reads no application state; it closes itself by popping its page (or, shown on its own, by
// emitting closeRequested). It lives with the shell, which opens it for the demo account; the
// studio opens it too.

#include "models/how_to_use.h"

#include <QWidget>

class QPushButton;
class QToolButton;
class QVariantAnimation;

class HowToUseScreen final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSideBySideFrom = 900;
    static constexpr int kTurnMs = 320;

    HowToUseScreen(HowToFlow flow, int initialStep, QWidget* parent = nullptr);

    const HowToFlow& flow() const { return m_flow; }
    int currentStep() const { return m_step; }
    bool isSideBySide() const;
    QPushButton* nextButton() const { return m_next; }

    // Turns to a step (animated); the current step follows when the turn ends.
    void goToStep(int step);
    void next();
    void back();
    void close();

Q_SIGNALS:
    void stepChanged(int step);
    void closeRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void placePages();
    void settle(int step);
    void updateControls();

    HowToFlow m_flow;
    int m_step = 0;
    double m_position = 0;  // the page shown, fractional while turning
    QWidget* m_backdrop;
    QWidget* m_progress;
    QWidget* m_viewport;
    QList<QWidget*> m_pages;
    QVariantAnimation* m_turn;
    QPushButton* m_back;
    QPushButton* m_skip;
    QPushButton* m_next;
    QToolButton* m_close;
    bool m_dragging = false;
    double m_dragStartX = 0;
    double m_dragStartPosition = 0;
    double m_wheelDelta = 0;
};
