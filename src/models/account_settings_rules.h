#pragma once
// What the account page and the settings tab show, as rules on plain values: role labels, the
// account's token and spend texts, the typed confirmation of an account deletion, the cloud
// generation switch, which settings cards a layout shows, the latest changelog section and the
// texts of a few results. The screens only put these values into their widgets.

#include "models/auth_user.h"
#include "models/backend_settings.h"
#include "models/user_role.h"

#include <QList>
#include <QString>

#include <optional>

namespace account_rules {

// The role shown: the override (an owner viewing as a free user), else the stored role, else free.
UserRole effectiveRole(const std::optional<AuthUser>& user, std::optional<UserRole> roleOverride);
// "Owner", "Subscriber", "Free", "Undercover Boss".
QString roleLabel(UserRole role);
// "—" without a user, "Unlimited" for unlimited roles, else the stored balance (0 when the record
// has none) as a token count.
QString tokensText(const std::optional<AuthUser>& user, bool unlimited);
// "—" without a user, else the total spend in dollars.
QString spendText(const std::optional<AuthUser>& user);
// The deletion dialog's "Delete" button is enabled only for this (blanks around and case ignored).
bool deletionConfirmed(const QString& typed);

}  // namespace account_rules

namespace settings_rules {

enum class Section { appearance, ai, voice, study, account, cloudBackend, storage, ownerMode, updates, admin };

// The cards of the settings tab, top to bottom; the compact layout has only `left`.
struct Layout {
    QList<Section> left;
    QList<Section> right;
};
// `storedRole` is the signed-in user's own role (none without a user).
Layout layout(bool wide, std::optional<UserRole> storedRole, std::optional<UserRole> roleOverride);

struct CloudSwitch {
    bool value = false;
    bool enabled = false;
    QString message;
};
CloudSwitch cloudSwitch(bool configured, const std::optional<AuthUser>& user, std::optional<UserRole> roleOverride,
                        const BackendSettings& settings);

// The first level-two section of a changelog (its "## " heading to the line before the next one),
// trimmed; "Changelog unavailable." when there is none.
QString latestChangelog(const QString& text);
// "No downloaded decks to clear." or "Removed 3 downloaded decks.".
QString clearedDecksMessage(int removed);
// The playback speed as the slider labels it: "1.0x".
QString speedLabel(double speed);

}  // namespace settings_rules
