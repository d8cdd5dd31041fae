/*
 * Maps user roles to their identifier text and back, with free as the fallback in both directions.
 */
#include "models/user_role.h"

QString toString(UserRole role) {
    switch (role) {
    case UserRole::Owner: return QStringLiteral("owner");
    case UserRole::Subscriber: return QStringLiteral("subscriber");
    case UserRole::Free: return QStringLiteral("free");
    case UserRole::UndercoverBoss: return QStringLiteral("undercoverBoss");
    }
    return QStringLiteral("free");
}

UserRole parseUserRole(const std::optional<QString>& text) {
    if (!text) return UserRole::Free;
    const QString word = text->trimmed().toLower();
    if (word == u"owner" || word == u"admin") return UserRole::Owner;
    // Lower-casing turns toString's "undercoverBoss" into "undercoverboss", so that spelling has
    // to stay in the list for the role to read back.
    if (word == u"undercover-boss" || word == u"undercoverboss" || word == u"undercover") return UserRole::UndercoverBoss;
    if (word == u"subscriber" || word == u"pro" || word == u"paid") return UserRole::Subscriber;
    return UserRole::Free;
}
