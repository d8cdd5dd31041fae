#pragma once
// A modal sheet rising from the bottom edge of the page, with a grab handle above its content.

#include "theme/app_theme.h"
#include "uikit/overlay_host.h"

class QVBoxLayout;

class BottomSheet : public Overlay {
    Q_OBJECT

public:
    explicit BottomSheet(QWidget* parent = nullptr);

    // The sheet takes ownership.
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }

    // The grab handle: its size, its distance from the sheet's top and from the content below it,
    // and its colour (a palette slot at an opacity).
    struct Handle {
        int width = 32;
        int height = 4;
        int top = 12;
        int below = 16;
        QColor AppPalette::*color = &AppPalette::ink;
        double opacity = 0.25;
    };
    void setHandle(const Handle& handle);
    // A sheet without a handle: its content starts as far below the top as from the sides.
    void hideHandle();
    QRect handleRect() const;  // empty without a handle
    // The room between the sheet's edges and its content at the left, the right and the bottom
    // (20, 20 and 24 unless set); the handle keeps the room above it.
    void setContentMargins(int left, int right, int bottom);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_layout;
    Handle m_handle;
    bool m_handleShown = true;
    QWidget* m_content = nullptr;
};
