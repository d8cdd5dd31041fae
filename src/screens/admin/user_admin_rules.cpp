#include "screens/admin/user_admin_rules.h"

#include "models/account_settings_rules.h"

#include <QRegularExpression>

#include <algorithm>

namespace user_admin_rules {

namespace {

const QString kDash = QStringLiteral("\u2014");
const QString kSep = QStringLiteral(" \u2022 ");

QString orText(const std::optional<QString>& value, const QString& fallback) {
    return value && !value->trimmed().isEmpty() ? *value : fallback;
}

QString tokensText(const std::optional<qint64>& tokens) { return tokens ? QString::number(*tokens) : kDash; }

}  // namespace

QString localDate(const std::optional<Timestamp>& time) {
    if (!time) return kDash;
    const QString iso = time->toLocal().toIso();
    return iso.left(iso.indexOf(u'T'));
}

QString userDetailLine(const AdminUserSummary& user, const Timestamp& now) {
    return QStringLiteral("Role: ") + account_rules::roleLabel(user.parsedRole()) + QStringLiteral(" \u2022 Tokens: ") +
           tokensText(user.balanceTokens) + kSep +
           (user.isDisabled(now) ? QStringLiteral("Disabled") : QStringLiteral("Active")) + kSep + localDate(user.createdAt);
}

QString reportTitle(const DeckReportEntry& report) { return report.topic ? *report.topic : report.deckId; }

QString reportDetailLine(const DeckReportEntry& report) { return report.reason + kSep + localDate(report.createdAt); }

int usersBoxHeight(qsizetype count) {
    return kUserRowHeight * int(count == 0 ? 1 : std::min<qsizetype>(count, kUserRowsShown));
}

int reportsBoxHeight(qsizetype count) {
    return kReportRowHeight * int(count == 0 ? 1 : std::min<qsizetype>(count, kReportRowsShown));
}

QString formatSpend(const std::optional<double>& amount) {
    return amount ? QStringLiteral("$") + QString::number(*amount, 'f', 2) : kDash;
}

QString sheetDetailLine(const AdminUserSummary& user) {
    return QStringLiteral("Role: ") + account_rules::roleLabel(user.parsedRole()) + QStringLiteral(" \u2022 Tokens: ") +
           tokensText(user.balanceTokens) + QStringLiteral(" \u2022 Spend: ") + formatSpend(user.totalSpendUsd);
}

TokenInput readTokenBalance(const QString& text) {
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    const QString trimmed = text.trimmed();
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    if (!whole.match(trimmed).hasMatch() || !ok) return {std::nullopt, QStringLiteral("Enter a valid token count.")};
    return {value, {}};
}

Refreshes refreshesAfter(UserAction action) {
    switch (action) {
    case UserAction::changeRole:
    case UserAction::adjustTokens:
    case UserAction::resetSpend:
    case UserAction::backendAccess:
    case UserAction::disable:
    case UserAction::enable: return {true, false};
    case UserAction::deleteUser: return {true, true};
    case UserAction::signOut:
    case UserAction::resetPassword:
    case UserAction::saveNote: return {false, false};
    }
    return {};
}

QString activityDeckLine(const AdminUserDeck& deck) {
    return deck.topic + kSep + orText(deck.category, kDash) + kSep + orText(deck.visibility, QStringLiteral("private"));
}

QString activityJobLine(const AdminUserJob& job) {
    return orText(job.topic, QStringLiteral("Untitled")) + kSep + orText(job.status, QStringLiteral("queued"));
}

QString activityReportLine(const AdminUserReport& report) {
    const QString title = orText(report.topic, orText(report.deckId, QStringLiteral("Deck")));
    return title + kSep + orText(report.reason, QStringLiteral("Report"));
}

QString activityEventLine(const AdminUserEvent& event) {
    QString out = orText(event.eventName, QStringLiteral("Event"));
    if (event.screen && !event.screen->trimmed().isEmpty()) out += kSep + *event.screen;
    return out;
}

}  // namespace user_admin_rules
