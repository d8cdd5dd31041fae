/*
 * Builds a panel of title, message, optional content and a row of buttons. The three add methods
 * share makeButton(), which makes the button, puts it in the row and keeps it in the list. They
 * differ in what a click does: finish with a value, dismiss without one, or run a callback.
 */
#include "uikit/dialog.h"

#include "theme/app_theme.h"
#include "uikit/tone_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

Dialog::Dialog(const QString& title, const QString& message, QWidget* parent)
    : Overlay(Placement::Center, parent), m_title(new QLabel(title)), m_message(new ToneLabel(message, AppTheme::type().bodyMedium)) {
    const auto theme = AppTheme::build(AppPaletteContext::palette(), false);
    // Titles and messages often carry a deck's topic or the server's words: shown as text.
    m_title->setTextFormat(Qt::PlainText);
    m_message->setTextFormat(Qt::PlainText);
    m_title->setObjectName(QStringLiteral("dialog.title"));
    m_title->setFont(theme.text().headlineSmall.font());
    m_title->setWordWrap(true);
    m_message->setObjectName(QStringLiteral("dialog.message"));
    m_message->setWordWrap(true);
    // Qt layouts give a hidden widget no room, so an empty message leaves no gap under the title.
    m_message->setVisible(!message.isEmpty());

    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(24, 24, 24, 20);
    m_layout->setSpacing(16);
    m_layout->addWidget(m_title);
    m_layout->addWidget(m_message);
    m_actions = new QHBoxLayout;
    m_actions->setSpacing(8);
    // The stretch comes first and takes the spare width, which pushes the buttons added later to
    // the right.
    m_actions->addStretch(1);
    m_layout->addSpacing(4);
    m_layout->addLayout(m_actions);
}

void Dialog::setInnerSpace(const QMargins& space) { m_layout->setContentsMargins(space); }

QString Dialog::title() const { return m_title->text(); }

QString Dialog::message() const { return m_message->text(); }

void Dialog::setContent(QWidget* content) {
    if (m_content) {
        // The old content is deleted once control is back in the event loop, so its own signal may
        // lead here. The new content must be a different widget.
        m_content->deleteLater();
    }
    m_content = content;
    // Index 2 follows the title (0) and the message (1), which holds its place even when hidden.
    m_layout->insertWidget(2, content);
}

QPushButton* Dialog::makeButton(const QString& label, const char* variant) {
    auto* button = new QPushButton(label, this);
    button->setProperty(ButtonVariant::kProperty, QString::fromLatin1(variant));
    button->setCursor(Qt::PointingHandCursor);
    m_actions->addWidget(button);
    m_buttons.append(button);
    // The confirming action (the filled or coral button; the last one when several) is the one
    // Return presses.
    const QString look = QString::fromLatin1(variant);
    if (look == QLatin1String(ButtonVariant::kFilled) || look == QLatin1String(ButtonVariant::kDanger)) setDefaultButton(button);
    return button;
}

QPushButton* Dialog::addAnswerButton(const QString& label, QVariant answer, const char* variant) {
    auto* button = makeButton(label, variant);
    // The answer is copied into the connection and stays as it was when the button was added.
    connect(button, &QPushButton::clicked, this, [this, answer] { finish(answer); });
    return button;
}

QPushButton* Dialog::addCloseButton(const QString& label, const char* variant) {
    auto* button = makeButton(label, variant);
    connect(button, &QPushButton::clicked, this, &Overlay::dismiss);
    return button;
}

QPushButton* Dialog::addActionButton(const QString& label, const char* variant, std::function<void()> onClick) {
    auto* button = makeButton(label, variant);
    // The callback must hold a function: calling an empty one throws.
    connect(button, &QPushButton::clicked, this, [onClick = std::move(onClick)] { onClick(); });
    return button;
}
