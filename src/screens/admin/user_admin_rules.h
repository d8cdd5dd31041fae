#pragma once
// What the users and reports panel and the per-user actions write and decide: role labels, the
// local calendar date, the detail lines of user and report rows and of the actions sheet, the
// height of the two list boxes, the spend text, the token balance an owner types, which lists an
// action reloads, and the lines of a user's activity.

#include "models/admin_user.h"
#include "models/deck_feedback.h"
#include "models/user_role.h"
#include "platform/timestamp.h"

#include <QString>

#include <optional>

namespace user_admin_rules {

inline constexpr int kUserRowHeight = 56;
inline constexpr int kUserRowsShown = 10;
inline constexpr int kReportRowHeight = 64;
inline constexpr int kReportRowsShown = 6;

// The time's local calendar date ("2026-03-09"); "—" for none.
QString localDate(const std::optional<Timestamp>& time);
// "Role: Owner • Tokens: 120 • Active • 2026-03-09".
QString userDetailLine(const AdminUserSummary& user, const Timestamp& now);
// The deck's topic, else its id.
QString reportTitle(const DeckReportEntry& report);
// The reason, " • ", the date.
QString reportDetailLine(const DeckReportEntry& report);
int usersBoxHeight(qsizetype count);
int reportsBoxHeight(qsizetype count);

// "—" for none, else "$" and two decimals.
QString formatSpend(const std::optional<double>& amount);
// "Role: Owner • Tokens: 120 • Spend: $3.50".
QString sheetDetailLine(const AdminUserSummary& user);

// The balance typed into the token dialog: a whole number with an optional sign, blanks around
// it allowed, sent as typed (zero and negative numbers too). Anything else fails with "Enter a
// valid token count.".
struct TokenInput {
    std::optional<qint64> value;
    QString error;
};
TokenInput readTokenBalance(const QString& text);

enum class UserAction { changeRole, adjustTokens, resetSpend, backendAccess, disable, enable, signOut, resetPassword, deleteUser, saveNote };
struct Refreshes {
    bool users = false;
    bool reports = false;
    friend bool operator==(const Refreshes&, const Refreshes&) = default;
};
// Which lists a successful action reloads.
Refreshes refreshesAfter(UserAction action);

QString activityDeckLine(const AdminUserDeck& deck);
QString activityJobLine(const AdminUserJob& job);
QString activityReportLine(const AdminUserReport& report);
QString activityEventLine(const AdminUserEvent& event);

}  // namespace user_admin_rules
