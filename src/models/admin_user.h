#pragma once
// What the user-administration functions answer: one summary per user for the list, and the
// activity of one user. Readers take whatever value a column holds and never drop a field for
// its kind, except where a wrong kind would silently misstate an account (a spend that is text
// without a number fails the whole list).

#include "models/user_role.h"
#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QList>
#include <QString>

#include <optional>

struct AdminUserSummary {
    QString id;
    std::optional<QString> email;
    QString role = QStringLiteral("free");
    std::optional<qint64> balanceTokens;
    std::optional<double> totalSpendUsd;
    bool allowBackendGeneration = false;
    std::optional<Timestamp> bannedUntil;
    std::optional<Timestamp> createdAt;

    UserRole parsedRole() const { return parseUserRole(role); }
    // The e-mail when it is not blank, else the id.
    QString displayEmail() const;
    bool isDisabled(const Timestamp& now) const { return bannedUntil && *bannedUntil > now; }

    // Throws std::runtime_error when "total_spend_usd" is text that is no number.
    static AdminUserSummary fromJson(const Json& user);
};

struct AdminUserDeck {
    QString topic;
    std::optional<QString> category;
    std::optional<QString> visibility;
};

struct AdminUserJob {
    std::optional<QString> status;
    std::optional<QString> topic;
};

struct AdminUserReport {
    std::optional<QString> reason;
    std::optional<QString> deckId;
    std::optional<QString> topic;  // of the reported deck
};

struct AdminUserEvent {
    std::optional<QString> eventName;
    std::optional<QString> screen;
};

struct AdminUserActivity {
    std::optional<QString> note;
    QList<AdminUserDeck> decks;
    QList<AdminUserJob> jobs;
    QList<AdminUserReport> reports;
    QList<AdminUserEvent> events;

    // Reads {"note", "activity": {"decks", "jobs", "reports", "events"}}. Throws
    // std::runtime_error when "activity" or one of its lists is of another kind.
    static AdminUserActivity fromJson(const Json& reply);
};
