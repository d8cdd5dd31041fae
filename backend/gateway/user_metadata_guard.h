#pragma once
// The money kept in a user's own metadata: the account holder may spend ("balance_tokens" and the
// older "balance_usd" only go down, "total_spend_usd" only goes up); raising a balance belongs to
// the administration function, which writes with the service role and bypasses this check.

#include "platform/json_fwd.h"

#include <QString>

#include <functional>
#include <optional>

namespace user_metadata_guard {

// Shallow merge as the auth service does it: each key of `update` replaces the stored one, a null
// value removes the key.
Json merge(const Json& current, const Json& update);

// Why `update` may not be merged into `current` by the account holder, or none when it may.
// A balance absent so far may be set once, to at most `maxInitialBalance` tokens.
std::optional<QString> checkUpdate(const Json& current, const Json& update, qint64 maxInitialBalance);

// The account holder's application writes its whole metadata object as it read it a moment
// before; a charge or refund on the server may have changed a money key in between. Such a key
// (its value differs from the stored one but is a value the account held, as `heldBefore` of the
// key and value tells) is left out of the update, so the server's value stands and the rest of
// the update goes through.
Json withoutStaleMoney(const Json& current, const Json& update,
                       const std::function<bool(const QString& key, const Json& value)>& heldBefore);

// `data` of a sign-up with its "balance_tokens" lowered to `startingBalance` when it asks for
// more: how much a new account starts with is the server's to say.
Json withStartingBalance(const Json& data, qint64 startingBalance);

// The metadata a sign-up brings (nothing stored yet).
std::optional<QString> checkSignup(const Json& data, qint64 maxInitialBalance);

// Why metadata of `bytes` bytes as JSON may not be written where `storedBytes` are kept now, or
// none: more than `maxBytes` is refused unless it is less than what is stored (an account over
// the bound may always shrink). Every access token carries the metadata in a request header.
std::optional<QString> checkSize(qint64 bytes, qint64 storedBytes, qint64 maxBytes);

}  // namespace user_metadata_guard
