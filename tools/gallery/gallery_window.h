#pragma once

#include <QWidget>

class AnimationController;
class Navigator;

// Every piece of the look on one page: palette, type, buttons, inputs, controls, navigation, icons,
// placeholders and entrance blocks, over the application backdrop.
class GalleryWindow final : public QWidget {
    Q_OBJECT

public:
    explicit GalleryWindow(bool wide, QWidget* parent = nullptr);

    // Puts every animation at a fixed, telling frame so screenshots are repeatable.
    void freezeForScreenshot();
    QWidget* page() const { return m_page; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildPage(bool wide);

    QWidget* m_backdrop;
    Navigator* m_navigator;
    QWidget* m_page = nullptr;
    AnimationController* m_entrance = nullptr;
};
