#pragma once
// A text field's label that floats: it rests inside the empty, unfocused field where the text
// would be, and moves onto the field's top edge, smaller, when the field has the keyboard or holds
// text (whether typed or set by code). The move is animated, and instant under reduced motion.
// While the label rests the field's hint is not drawn (it would sit under the label); it shows
// again once the label has floated.
//
// The label is a sibling drawn over the field (a child of the field's parent, transparent to the
// mouse), so the floated label can cross the field's top edge: the field wants about half a small
// line of room above it.

#include <QPointer>
#include <QWidget>

class QVariantAnimation;

class FloatingLabel final : public QWidget {
    Q_OBJECT

public:
    // Puts a label on a QLineEdit, QPlainTextEdit, QTextEdit or QComboBox (replacing one it had);
    // the field's accessible name becomes the label when it had none.
    static FloatingLabel* attach(QWidget* field, const QString& text);
    // A box holding the field (reparented into it) with the room above it that the floated label
    // needs, the label attached.
    static QWidget* labelledBox(const QString& text, QWidget* field, QWidget* parent = nullptr);
    // The label attached to a field, or none.
    static FloatingLabel* of(const QWidget* field);

    QString text() const { return m_text; }
    void setText(const QString& text);
    QWidget* field() const { return m_field; }

    // Where the label is headed (true: on the top edge) and how far it has come (0 resting, 1 floated).
    bool isFloating() const { return m_floating; }
    double progress() const { return m_progress; }
    // The label's text box as now drawn, and its font's pixel size, in the field's own coordinates.
    QRectF textRect() const;
    double fontPixelSize() const;

    // The floated label's pixel size and the room it needs above the field.
    static constexpr double kFloatedPixelSize = 12.0;
    static constexpr int kRoomAbove = 9;

signals:
    // The label has come to rest in its place (after the animation, or at once).
    void settled();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    FloatingLabel(QWidget* field, const QString& text);

    bool fieldHasText() const;
    void follow(bool animate);
    void syncVisible();
    void place();
    void applyHint();
    QRectF restingRect() const;
    QRectF floatedRect() const;
    double restingPixelSize() const;

    QPointer<QWidget> m_field;
    QString m_text;
    bool m_floating = false;
    double m_progress = 0.0;
    bool m_applyingHint = false;
    QVariantAnimation* m_motion;
};
