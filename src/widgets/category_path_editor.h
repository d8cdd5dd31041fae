#pragma once
// Edits a category path ("Language Learning > French > Grammar"): the raw path in a text field,
// every segment as a removable chip, and a second field that appends a subcategory. Adding or
// removing rewrites the whole path through CategoryPath::join, so every segment is cleaned at that
// moment; text typed into the path field is passed on as typed. The segments are never stored:
// they are parsed from the path text whenever they are needed.

#include <QString>
#include <QStringList>
#include <QWidget>

class FlowLayout;
class QLabel;
class QLineEdit;
class QToolButton;

class CategoryPathEditor : public QWidget {
    Q_OBJECT

public:
    // The owning dialog passes "Category path" and "Language Learning > French > Grammar > Tenses".
    CategoryPathEditor(const QString& label, const QString& hint, QWidget* parent = nullptr);

    // The path as it stands (raw while typed, joined after a chip edit).
    QString path() const;
    // Sets the path without emitting pathChanged (the dialog's starting value).
    void setPath(const QString& path);

    QLineEdit* pathField() const { return m_pathField; }
    QLineEdit* subcategoryField() const { return m_addField; }
    QToolButton* addButton() const { return m_addButton; }
    // The segments shown as chips, in path order.
    QStringList chipLabels() const;

    // Adds the trimmed subcategory field's text as the last segment (nothing for a blank text).
    void addSubcategory();
    // Removes the i-th segment; an index out of range changes nothing.
    void removeSegment(int index);

Q_SIGNALS:
    // The whole path text: on every keystroke in the path field, after every chip removal and
    // after every subcategory addition.
    void pathChanged(const QString& path);

private:
    void rebuildChips();
    void writePath(const QString& path);

    QLineEdit* m_pathField;
    QWidget* m_chips;
    FlowLayout* m_chipLayout;
    QLineEdit* m_addField;
    QToolButton* m_addButton;
    QLabel* m_emptyHint;
    QStringList m_shown;
};
