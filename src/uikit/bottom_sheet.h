#pragma once
// A modal sheet rising from the bottom edge of the page, with a grab handle above its content.

#include "uikit/overlay_host.h"

class QVBoxLayout;

class BottomSheet : public Overlay {
    Q_OBJECT

public:
    explicit BottomSheet(QWidget* parent = nullptr);

    // The sheet takes ownership.
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_layout;
    QWidget* m_content = nullptr;
};
