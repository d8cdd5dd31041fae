#include "models/account_settings_rules.h"

#include "utils/amount_text.h"

#include <QStringList>

namespace account_rules {

UserRole effectiveRole(const std::optional<AuthUser>& user, std::optional<UserRole> roleOverride) {
    if (roleOverride) return *roleOverride;
    return user ? user->role : UserRole::Free;
}

QString roleLabel(UserRole role) {
    switch (role) {
    case UserRole::Owner: return QStringLiteral("Owner");
    case UserRole::Subscriber: return QStringLiteral("Subscriber");
    case UserRole::Free: return QStringLiteral("Free");
    case UserRole::UndercoverBoss: return QStringLiteral("Undercover Boss");
    }
    return QStringLiteral("Free");
}

QString tokensText(const std::optional<AuthUser>& user, bool unlimited) {
    if (!user) return QStringLiteral("—");
    if (unlimited) return QStringLiteral("Unlimited");
    return amount_text::tokens(user->tokenBalance.value_or(0));
}

QString spendText(const std::optional<AuthUser>& user) {
    return user ? amount_text::usd(user->totalSpendUsd) : QStringLiteral("—");
}

bool deletionConfirmed(const QString& typed) { return typed.trimmed().toUpper() == QLatin1String("DELETE"); }

}  // namespace account_rules

namespace settings_rules {

Layout layout(bool wide, std::optional<UserRole> storedRole, std::optional<UserRole> roleOverride) {
    const bool owner = storedRole == UserRole::Owner;
    const bool undercover = roleOverride == UserRole::UndercoverBoss;
    Layout out;
    if (wide) {
        out.left = {Section::appearance, Section::ai, Section::voice};
        out.right = {Section::study, Section::account, Section::cloudBackend, Section::storage};
        if (owner) out.right << Section::ownerMode;
        out.right << Section::updates << Section::admin;
        return out;
    }
    out.left = {Section::appearance};
    if (owner || undercover) out.left << Section::ai << Section::voice;
    out.left << Section::study << Section::account << Section::storage;
    if (owner) out.left << Section::ownerMode;
    out.left << Section::updates << Section::admin;
    return out;
}

CloudSwitch cloudSwitch(bool configured, const std::optional<AuthUser>& user, std::optional<UserRole> roleOverride,
                        const BackendSettings& settings) {
    const bool signedIn = user.has_value();
    const bool forced = settings.forceBackendGeneration;
    const bool openToAll = settings.allowUserBackendGeneration;
    const bool granted = signedIn && user->allowBackendGeneration;
    const bool owner = signedIn && account_rules::effectiveRole(user, roleOverride) == UserRole::Owner;
    const bool permitted = openToAll || granted || owner;
    CloudSwitch out;
    out.value = forced || (signedIn && user->prefersBackendGeneration);
    out.enabled = configured && signedIn && permitted && !forced;
    if (!configured) out.message = QStringLiteral("Supabase is not configured.");
    else if (!signedIn) out.message = QStringLiteral("Sign in to queue jobs on the cloud worker.");
    else if (forced) out.message = QStringLiteral("Cloud backend is forced on for all users.");
    else if (!permitted) out.message = QStringLiteral("Cloud backend access is disabled by Admin.");
    else if (openToAll) out.message = QStringLiteral("Queue deck generation on the backend worker.");
    else if (granted) out.message = QStringLiteral("Cloud backend access enabled for your account.");
    else out.message = QStringLiteral("Queue deck generation on the backend worker.");
    return out;
}

QString latestChangelog(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    }
    const auto isHeading = [](const QString& line) { return line.startsWith(QLatin1String("## ")); };
    const auto first = std::find_if(lines.begin(), lines.end(), isHeading);
    if (first == lines.end()) return QStringLiteral("Changelog unavailable.");
    const auto next = std::find_if(first + 1, lines.end(), isHeading);
    return QStringList(first, next).join(QLatin1Char('\n')).trimmed();
}

QString clearedDecksMessage(int removed) {
    if (removed == 0) return QStringLiteral("No downloaded decks to clear.");
    return QStringLiteral("Removed %1 downloaded deck%2.").arg(removed).arg(removed == 1 ? QString() : QStringLiteral("s"));
}

QString speedLabel(double speed) { return QString::number(speed, 'f', 1) + QLatin1Char('x'); }

}  // namespace settings_rules
