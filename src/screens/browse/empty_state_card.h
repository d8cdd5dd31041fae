#pragma once
// The Browse tab's status card: a title over a message, and a "Try again" button when the card has
// a retry action (a failed load; the missing-backend card has none).

#include "uikit/card.h"

#include <functional>

class QPushButton;
class ToneLabel;

class EmptyStateCard final : public Card {
    Q_OBJECT

public:
    explicit EmptyStateCard(QWidget* parent = nullptr);

    void setContent(const QString& title, const QString& message, std::function<void()> retry);
    QString title() const;
    QString message() const;
    QPushButton* retryButton() const { return m_retry; }

private:
    ToneLabel* m_title;
    ToneLabel* m_message;
    QWidget* m_retryRow;
    QPushButton* m_retry;
    std::function<void()> m_onRetry;
};
