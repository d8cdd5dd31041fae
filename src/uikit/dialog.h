#pragma once
// A modal dialog over the page: a title, a text, optional content, and a row of actions. Each action
// either answers (closes with its value) or only closes (no answer), as the screens' dialogs need.

#include "uikit/overlay_host.h"

#include <QScrollArea>

#include <functional>

class QLabel;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

// Dialog content that scrolls only when the page is too short for the whole dialog, and is as tall
// as its content otherwise (a plain scroll area asks for a small fixed height).
class FittingScroll final : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override { return widget() ? widget()->sizeHint() : QScrollArea::sizeHint(); }
    QSize minimumSizeHint() const override { return QSize(0, 120); }
};

class Dialog : public Overlay {
    Q_OBJECT

public:
    explicit Dialog(const QString& title, const QString& message = {}, QWidget* parent = nullptr);

    QString title() const;
    QString message() const;

    // Content between the text and the actions (a form, a list); the dialog takes ownership.
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }
    // The space between the dialog's edges and its text, content and actions (24, 24, 24, 20 by
    // default).
    void setInnerSpace(const QMargins& space);

    // Actions appear left to right in the order they are added, aligned to the right edge.
    // `variant` is one of the ButtonVariant values; the last filled or coral one is the default
    // action, pressed by Return (Overlay::setDefaultButton).
    QPushButton* addAnswerButton(const QString& label, QVariant answer, const char* variant);
    QPushButton* addCloseButton(const QString& label, const char* variant = "text");
    // An action whose answer is only known when it is pressed (the text of a field, say):
    // `onClick` runs and may finish or dismiss the dialog, or leave it open.
    QPushButton* addActionButton(const QString& label, const char* variant, std::function<void()> onClick);
    QList<QPushButton*> buttons() const { return m_buttons; }

private:
    QPushButton* makeButton(const QString& label, const char* variant);

    QLabel* m_title;
    QLabel* m_message;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_layout;
    QHBoxLayout* m_actions;
    QList<QPushButton*> m_buttons;
};
