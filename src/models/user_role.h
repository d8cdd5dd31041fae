#pragma once
// Who a user is to the application; stored and compared by the identifier text of each value.

#include <QString>

#include <optional>

enum class UserRole {
    Owner,           // everything, including the owner-only tabs and the admin console
    Subscriber,      // unlimited tokens
    Free,            // spends from the balance
    UndercoverBoss,  // an owner viewing the application as a free user
};

// "owner", "subscriber", "free", "undercoverBoss".
QString toString(UserRole role);

// Trimmed and lower-cased; empty, missing or any unknown word reads as free. Accepts the
// identifiers and the older spellings ("admin", "pro", "paid", "undercover-boss", "undercover").
UserRole parseUserRole(const std::optional<QString>& text);
