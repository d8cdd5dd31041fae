#pragma once
// The application's mark: the packaged logo in a 42 px rounded square with a soft shadow.

#include <QPixmap>
#include <QWidget>

class LogoMark : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSize = 42;
    static constexpr int kRadius = 12;
    static constexpr const char* kResource = ":/assets/tivorn_logo.png";

    explicit LogoMark(QWidget* parent = nullptr);

    // False when the packaged image could not be read (a plain teal square stands in).
    bool hasImage() const { return !m_image.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_image;
};
