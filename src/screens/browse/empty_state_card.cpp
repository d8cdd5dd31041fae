/*
 * Builds a status card once, with a title above a dimmer wrapped message and an optional retry
 * button, then refills the same widgets for each new state. The texts live in the labels, and the
 * stored callback decides both whether the button shows and what it runs.
 */
#include "screens/browse/empty_state_card.h"

#include "uikit/tone_label.h"
#include "widgets/section_card.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

EmptyStateCard::EmptyStateCard(QWidget* parent) : Card(parent) {
    setObjectName(QStringLiteral("browse.statusCard"));
    setRadius(24);
    setBorder(true);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(24, 24, 24, 24);
    v->setSpacing(0);
    m_title = new ToneLabel(QString(), AppTheme::type().titleLarge, &AppPalette::ink, 1.0, this);
    m_title->setWordWrap(true);
    m_message = new ToneLabel(QString(), AppTheme::type().bodyMedium, &AppPalette::ink, 0.6, this);
    m_message->setObjectName(QStringLiteral("browse.statusCard.message"));
    m_message->setWordWrap(true);
    m_retry = themedButton(QStringLiteral("Try again"), ButtonVariant::kOutlined, QStringLiteral("browse.tryAgain"),
                           QStringLiteral("refresh"));
    // Connected once: the callback is looked up at click time, so a later setContent changes what
    // the button does without reconnecting.
    connect(m_retry, &QPushButton::clicked, this, [this] {
        if (m_onRetry) m_onRetry();
    });
    v->addWidget(m_title);
    v->addSpacing(6);
    v->addWidget(m_message);
    // The button and the 12 px above it come and go together: a card without a retry action ends
    // its 24 px below the message.
    m_retryRow = new QWidget(this);
    m_retryRow->setObjectName(QStringLiteral("browse.statusCard.retryRow"));
    auto* row = new QHBoxLayout(m_retryRow);
    row->setContentsMargins(0, 12, 0, 0);
    row->addWidget(m_retry);
    // Takes up the spare width, so the button stays at the row's leading edge instead of
    // stretching across the card.
    row->addStretch(1);
    v->addWidget(m_retryRow);
}

void EmptyStateCard::setContent(const QString& title, const QString& message, std::function<void()> retry) {
    m_title->setText(title);
    m_message->setText(message);
    m_onRetry = std::move(retry);
    // Tests the member, since retry has been moved from by now; an empty callback hides the whole
    // row.
    m_retryRow->setVisible(bool(m_onRetry));
}

QString EmptyStateCard::title() const { return m_title->text(); }
QString EmptyStateCard::message() const { return m_message->text(); }
