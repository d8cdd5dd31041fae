#pragma once
// The signed-in user as the application sees it, read from the backend's user record: the role
// from the server-controlled application metadata only, the balance, spend and preferences from
// the user metadata.

#include "models/user_role.h"
#include "platform/json_fwd.h"

#include <QString>

#include <optional>

struct TokenPricing;

struct AuthUser {
    QString id;
    // The record's e-mail address, else its phone number, else the id.
    QString email;
    UserRole role = UserRole::Free;
    std::optional<qint64> tokenBalance;
    double totalSpendUsd = 0;
    bool prefersBackendGeneration = false;
    bool allowBackendGeneration = false;

    // An argument left out or none keeps the current value.
    AuthUser copyWith(std::optional<qint64> tokenBalance = std::nullopt, std::optional<double> totalSpendUsd = std::nullopt,
                      std::optional<bool> prefersBackendGeneration = std::nullopt) const;

    // `record` is the service's user object ({id, email, phone, user_metadata, app_metadata}).
    // A free or undercover user without "balance_tokens" gets the older dollar balance
    // ("balance_usd"), else the free sign-up budget, converted at `pricing`.
    static AuthUser fromRecord(const Json& record, const TokenPricing& pricing);

    friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

// The value readers of the user record (they differ from the deck model's).
namespace user_record {
// An integer is itself, another number is truncated toward zero, anything else is its text form
// parsed as a decimal integer (blanks allowed); none when that fails.
std::optional<qint64> integer(const Json& value);
// A number is itself, a text is trimmed and parsed; anything else is none.
std::optional<double> number(const Json& value);
// A boolean is itself, a number is true unless zero; otherwise the trimmed, lower-cased text:
// "true"/"1"/"yes" and "false"/"0"/"no"; any other word (or nothing) is none.
std::optional<bool> boolean(const Json& value);

// The role a record carries: its application metadata's "role", never the user metadata's.
UserRole role(const Json& record);
// The balance a free user starts from when the record holds none: the older dollar balance,
// else the free sign-up budget, in tokens.
qint64 legacyBalanceTokens(const Json& userMetadata, const TokenPricing& pricing);
}  // namespace user_record
