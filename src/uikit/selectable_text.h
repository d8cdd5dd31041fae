#pragma once
// Plain text the user can select and copy: its lines a style's line height apart (the face's own
// spacing without one), wrapped to the width it is given, as high as its lines.

#include <QTextEdit>

class SelectableText final : public QTextEdit {
    Q_OBJECT

public:
    SelectableText(const QString& text, const QFont& font, double lineHeight, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};
