/*
 * Answers the calls for account deletion, deck sharing, user administration and worker control. A
 * handler first checks the caller, then the body, then runs SQL on the call's connection under a
 * database role picked for that step. The role lasts until the next switch or the end of the
 * transaction, so the order of switches decides what a statement may touch. Nothing here commits
 * or rolls back: a failure is only a reply with an error status, and statements already run stay
 * part of the open transaction. File ids of deleted storage objects travel out in the reply.
 */
#include "edge_functions.h"

#include "worker_supervisor.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#include <limits>

namespace edge_functions {

namespace {

// Switches the open transaction to `role`; the caller's claims stay visible to auth.uid().
bool asRole(PgConnection& conn, const char* role, const RequestIdentity& identity) {
    // The third argument of set_config makes each setting local to the transaction; outside one
    // they would be gone as soon as this statement ended. set_config also takes bound values,
    // which a plain SET ROLE cannot. PostgreSQL checks a role switch against the session user, not
    // the current role, so handlers can go from one role straight to another without a reset.
    return conn.exec("SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true), "
                     "set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $4, true)",
                     {QByteArray(role), json::dump(identity.claims), identity.userId.toUtf8(), identity.role.toUtf8()})
        .ok;
}

// Runs what follows with the caller's own database rights. The temporary from toUtf8() lives until
// the whole call returns, so the pointer into it stays valid.
bool asCaller(PgConnection& conn, const RequestIdentity& identity) {
    return asRole(conn, identity.role.toUtf8().constData(), identity);
}

// Used wherever a statement fails; the reply carries no database detail.
FunctionReply internalError() { return failure(500, QStringLiteral("Internal error.")); }

FunctionReply ok() { return {200, Json{{"ok", true}}}; }

// Gives an empty string for any value that is not a string, so a deck_id sent as the number 5 gets
// the same "Provide a deck" reply as an empty one.
QString text(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// Run before an id reaches a ::uuid cast, so that a malformed id is answered as a bad request or a
// missing sign-in and not as a failed statement, which would come out as a 500.
bool isUuid(const QString& s) {
    static const QRegularExpression re(QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return re.match(s).hasMatch();
}

// Signed-in users only: the anon key (or the service key) is not a user.
std::optional<FunctionReply> requireUser(const RequestIdentity& identity) {
    if (identity.role != QLatin1String("authenticated") || !isUuid(identity.userId))
        return failure(401, QStringLiteral("Sign in to continue."));
    return std::nullopt;
}

// The sign-in check comes first because callerIsOwner casts the user id to uuid. On success the
// connection is left in the auth_admin role.
std::optional<FunctionReply> requireOwner(const FunctionCall& call) {
    if (auto refusal = requireUser(call.identity)) return refusal;
    if (!callerIsOwner(call.conn, call.identity)) return failure(403, QStringLiteral("Only owners can manage users."));
    return std::nullopt;
}

}  // namespace

FunctionReply failure(int status, const QString& message) { return {status, Json{{"error", message.toStdString()}}}; }

// Looks the account up by id and asks two things of its row: the role is owner, and no ban is in
// force. A null banned_until or one in the past passes; one that lies tomorrow does not. The role
// switch made here outlives the call, so a caller that needs another role must set it afterwards.
bool callerIsOwner(PgConnection& conn, const RequestIdentity& identity) {
    if (!asRole(conn, "auth_admin", identity)) return false;
    // The stored role read as the application and the policies read it (trimmed, any case).
    const PgResult r = conn.exec("SELECT private.role_identifier(raw_app_meta_data) = 'owner' "
                                 "AND coalesce(banned_until <= now(), true) FROM auth.users WHERE id = $1::uuid",
                                 {identity.userId.toUtf8()});
    // Only the text "t" counts: a false or NULL result, like a failed query, means not an owner.
    return r.ok && r.scalar() == QByteArray("t");
}

std::optional<QStringList> deleteUserData(PgConnection& conn, const QByteArray& userId) {
    // Sets the role alone, since no identity is passed in. It is still service_role on return,
    // which is why removeAccount switches again before it touches auth.users.
    if (!conn.exec("SELECT set_config('role', 'service_role', true)").ok) return std::nullopt;
    // Storage first, while the deck rows still say which media are the user's: the folders of their
    // decks and the preview images no other deck shows. Covers the user generated stay: they belong
    // to the shared category pages.
    const PgResult objects = conn.exec(
        "WITH mine AS (SELECT id FROM public.decks WHERE coalesce(nullif(owner_id, ''), user_id) = $1), "
        "previews AS (SELECT p.image_path FROM public.deck_previews p WHERE p.deck_id IN (SELECT id FROM mine) "
        "   AND p.image_path IS NOT NULL AND NOT EXISTS (SELECT 1 FROM public.deck_previews q "
        "   WHERE q.image_path = p.image_path AND q.deck_id NOT IN (SELECT id FROM mine))), "
        "gone AS (DELETE FROM storage.objects o WHERE "
        "   (split_part(o.name, '/', 1) = 'decks' AND split_part(o.name, '/', 2) IN (SELECT id FROM mine)) "
        "   OR o.name IN (SELECT image_path FROM previews) "
        "RETURNING o.id::text || coalesce('.' || o.version::text, '') AS file) SELECT file FROM gone",
        {userId});
    if (!objects.ok) return std::nullopt;
    // Decks use the same ownership rule as the storage query above: a non-empty owner_id decides,
    // otherwise user_id. A deck with user_id A and owner_id B is thus B's and stays when A is
    // deleted. Running this list before the storage query would leave that query no decks to find.
    static const char* const statements[] = {
        "DELETE FROM public.decks WHERE coalesce(nullif(owner_id, ''), user_id) = $1",
        "DELETE FROM public.user_goal_decks WHERE user_id = $1",
        "DELETE FROM public.user_goals WHERE user_id = $1",
        "DELETE FROM public.generation_jobs WHERE user_id = $1",
        "DELETE FROM public.deck_ratings WHERE user_id = $1",
        "DELETE FROM public.deck_reports WHERE reporter_id = $1",
        "DELETE FROM public.deck_shares WHERE user_id = $1",
        "DELETE FROM public.analytics_events WHERE user_id = $1",
        "DELETE FROM public.topic_policy_decisions WHERE user_id = $1",
    };
    // Stops at the first failure. Deletes already made are undone only if the transaction is
    // rolled back, so the caller has to report the failure.
    for (const char* sql : statements)
        if (!conn.exec(sql, {userId}).ok) return std::nullopt;
    // An entry is the object id, followed by a dot and the version when there is one: object a1
    // with version v2 gives "a1.v2", without a version "a1".
    QStringList ids;
    for (const auto& row : objects.rows) ids.append(QString::fromUtf8(row[0].value_or(QByteArray())));
    return ids;
}

namespace {

// Deletes the account (sessions, tokens and notes go with it) and, when asked, its data.
std::optional<FunctionReply> removeAccount(const FunctionCall& call, const QByteArray& userId, bool withData, QStringList* removedObjects) {
    // The data goes before the account, so a failure here returns with the account row not yet
    // touched.
    if (withData) {
        const auto ids = deleteUserData(call.conn, userId);
        if (!ids) return internalError();
        *removedObjects = *ids;
    }
    // Needed in both cases: after deleteUserData the role is service_role, and without it no role
    // may have been chosen yet.
    if (!asRole(call.conn, "auth_admin", call.identity)) return internalError();
    const PgResult r = call.conn.exec("DELETE FROM auth.users WHERE id = $1::uuid", {userId});
    if (!r.ok) return internalError();
    // A statement that matches no row still succeeds, so a missing account shows only in the
    // count. deleteAccount can get here when the token outlives its account.
    if (r.affected == 0) return failure(404, QStringLiteral("User not found."));
    return std::nullopt;
}

}  // namespace

FunctionReply deleteAccount(const FunctionCall& call) {
    if (auto refusal = requireUser(call.identity)) return *refusal;
    const Json& flag = json::at(call.body, "delete_data");
    // A missing flag means the data is kept, the opposite of delete_user in adminUser. Other types
    // are refused here, so the flag is read below only when it really is a boolean.
    if (!flag.is_null() && !flag.is_boolean()) return failure(400, QStringLiteral("\"delete_data\" must be true or false."));
    QStringList removed;
    if (auto f = removeAccount(call, call.identity.userId.toUtf8(), flag.is_boolean() && flag.get<bool>(), &removed)) return *f;
    FunctionReply reply = ok();
    // Filled in only after every delete succeeded; a failure returns above and its reply names no
    // files.
    reply.removedObjects = removed;
    return reply;
}

// Works under three roles in turn: the caller's for the edit check, auth_admin to find the
// recipient, service_role to write the share.
FunctionReply shareDeck(const FunctionCall& call) {
    if (auto refusal = requireUser(call.identity)) return *refusal;
    const QString deckId = text(json::at(call.body, "deck_id")).trimmed();
    const QString email = text(json::at(call.body, "email")).trimmed().toLower();
    if (deckId.isEmpty()) return failure(400, QStringLiteral("Provide a deck to share."));
    if (email.isEmpty()) return failure(400, QStringLiteral("Provide an email to share with."));
    // The deck's editors (its owner, or an owner of the catalogue) may share it; nobody learns
    // anything about addresses before that check passed.
    if (!asCaller(call.conn, call.identity)) return internalError();
    // Runs under the caller's role and claims, so the database judges this caller and not a
    // service role.
    PgResult r = call.conn.exec("SELECT private.can_edit_deck($1)", {deckId.toUtf8()});
    if (!r.ok) return internalError();
    // Anything but a plain true refuses, a NULL answer included.
    if (r.scalar() != QByteArray("t")) return failure(403, QStringLiteral("You cannot share this deck."));
    if (!asRole(call.conn, "auth_admin", call.identity)) return internalError();
    r = call.conn.exec("SELECT id::text FROM auth.users WHERE email = $1", {email.toUtf8()});
    if (!r.ok) return internalError();
    if (r.rows.empty()) return failure(404, QStringLiteral("No account uses that email."));
    const QByteArray recipient = r.scalar().value_or(QByteArray());
    if (!asRole(call.conn, "service_role", call.identity)) return internalError();
    // Sharing again with the same person changes nothing and still answers ok; the first shared_by
    // is kept.
    r = call.conn.exec("INSERT INTO public.deck_shares (deck_id, user_id, shared_by) VALUES ($1, $2, $3) "
                       "ON CONFLICT (deck_id, user_id) DO NOTHING",
                       {deckId.toUtf8(), recipient, call.identity.userId.toUtf8()});
    if (!r.ok) return internalError();
    return ok();
}

FunctionReply listUsers(const FunctionCall& call) {
    if (auto refusal = requireOwner(call)) return *refusal;
    qint64 limit = json::integer(json::at(call.body, "limit")).value_or(200);
    // A limit of 0 or less becomes 1 and 5000 becomes 1000; when no integer can be read from the
    // body it is 200.
    limit = std::clamp<qint64>(limit, 1, 1000);
    if (!asRole(call.conn, "auth_admin", call.identity)) return internalError();
    // The inner query picks the newest accounts, the outer one builds the array and has to state
    // its order again. There created_at is already text, but in fixed-width UTC form with
    // microseconds, so text order equals time order. An account without a stored role is listed as
    // "free", and no accounts at all give "[]".
    const PgResult r = call.conn.exec(
        "SELECT coalesce(json_agg(u ORDER BY u.created_at DESC), '[]')::text FROM ("
        " SELECT id::text AS id, email, coalesce(raw_app_meta_data ->> 'role', 'free') AS role,"
        " raw_user_meta_data -> 'balance_tokens' AS balance_tokens, raw_user_meta_data -> 'total_spend_usd' AS total_spend_usd,"
        " coalesce(raw_app_meta_data -> 'allow_backend_generation', 'false'::jsonb) AS allow_backend_generation,"
        " to_char(banned_until AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS banned_until,"
        " to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') AS created_at"
        " FROM auth.users ORDER BY created_at DESC LIMIT $1::int) u",
        {QByteArray::number(limit)});
    if (!r.ok) return internalError();
    return {200, Json{{"users", json::parse(r.scalar().value_or("[]"))}}};
}

namespace {

// Merges the patch into a jsonb column at the top level: {"role":"free","x":1} with
// {"role":"owner"} becomes {"role":"owner","x":1}. The coalesce matters because NULL || patch is
// NULL, which would lose the patch. The column name is pasted into the SQL, as an identifier
// cannot be a bound value, so it must be a constant from this code and never come from a request.
bool updateMetadata(PgConnection& conn, const char* column, const QByteArray& userId, const Json& patch, bool* found) {
    const QByteArray sql = QByteArray("UPDATE auth.users SET ") + column + " = coalesce(" + column +
                           ", '{}'::jsonb) || $2::jsonb, updated_at = now() WHERE id = $1::uuid";
    const PgResult r = conn.exec(sql, {userId, json::dump(patch)});
    *found = r.ok && r.affected > 0;
    return r.ok;
}

// Fills 32 bytes from the system generator as eight 32-bit words; encoded without padding they
// make 43 characters that need no escaping in a link.
QByteArray randomToken() {
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A recovery mail as the auth service sends it: a one-time token and its link in auth.outbox.
bool sendRecovery(PgConnection& conn, const QString& base, const QByteArray& userId, const QString& email) {
    const QByteArray token = randomToken();
    // The hash is taken over the encoded text, not over the 32 raw bytes, so whoever checks a
    // token must hash the text as it stands in the link. The token table receives only the hash.
    const QByteArray hash = QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
    if (!conn.exec("INSERT INTO auth.one_time_tokens (user_id, token_type, token_hash, relates_to) VALUES ($1::uuid, 'recovery', $2, $3)",
                   {userId, hash, email.toUtf8()})
             .ok)
        return false;
    // The base is joined as it is, so it must not end in a slash.
    QUrl link(base + QStringLiteral("/auth/v1/verify"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("token"), QString::fromLatin1(token));
    q.addQueryItem(QStringLiteral("type"), QStringLiteral("recovery"));
    link.setQuery(q);
    const QString linkText = link.toString(QUrl::FullyEncoded);
    // The send time is set only when the outbox row was written. All statements here rely on the
    // auth_admin role that adminUser has set.
    return conn.exec("INSERT INTO auth.outbox (kind, recipient, subject, body, link, user_id) "
                     "VALUES ('recovery', $1, 'Reset Your Password', $2, $3, $4::uuid)",
                     {email.toUtf8(), QStringLiteral("Follow this link to continue:\n%1\n").arg(linkText).toUtf8(), linkText.toUtf8(), userId})
               .ok &&
           conn.exec("UPDATE auth.users SET recovery_sent_at = now() WHERE id = $1::uuid", {userId}).ok;
}

// Gathers the note and the four activity lists in one statement. Each list is cut to its 50 newest
// rows in an inner query and then ordered again while the array is built; an empty one becomes []
// and not null. A report whose deck no longer exists keeps its row, with a null deck.
FunctionReply activity(const FunctionCall& call, const QByteArray& userId) {
    if (!asRole(call.conn, "service_role", call.identity)) return internalError();
    const PgResult r = call.conn.exec(
        "SELECT json_build_object("
        " 'note', (SELECT note FROM public.admin_user_notes WHERE user_id = $1::uuid),"
        " 'activity', json_build_object("
        "  'decks', coalesce((SELECT json_agg(json_build_object('id', d.id, 'topic', d.topic, 'category', d.category, "
        "     'visibility', d.visibility, 'created_at', d.created_at) ORDER BY d.created_at DESC) FROM (SELECT * FROM public.decks "
        "     WHERE coalesce(nullif(owner_id, ''), user_id) = $1::text ORDER BY created_at DESC LIMIT 50) d), '[]'),"
        "  'jobs', coalesce((SELECT json_agg(json_build_object('id', j.id, 'status', j.status, 'topic', j.request ->> 'topic', "
        "     'job_type', j.job_type, 'created_at', j.created_at) ORDER BY j.created_at DESC) FROM (SELECT * FROM public.generation_jobs "
        "     WHERE user_id = $1::text ORDER BY created_at DESC LIMIT 50) j), '[]'),"
        "  'reports', coalesce((SELECT json_agg(json_build_object('reason', x.reason, 'deck_id', x.deck_id, "
        "     'deck', (SELECT json_build_object('topic', d.topic) FROM public.decks d WHERE d.id = x.deck_id), "
        "     'created_at', x.created_at) ORDER BY x.created_at DESC) FROM (SELECT * FROM public.deck_reports "
        "     WHERE reporter_id = $1::text ORDER BY created_at DESC LIMIT 50) x), '[]'),"
        "  'events', coalesce((SELECT json_agg(json_build_object('event_name', e.event_name, 'screen', e.screen, "
        "     'created_at', e.created_at) ORDER BY e.created_at DESC) FROM (SELECT * FROM public.analytics_events "
        "     WHERE user_id = $1::text ORDER BY created_at DESC LIMIT 50) e), '[]')))::text",
        {userId});
    if (!r.ok) return internalError();
    return {200, json::parse(r.scalar().value_or("{}"))};
}

}  // namespace

// Checks the caller, the action's presence and the user id, then loads the account once for all
// actions. An unknown action is recognised only at the end, so with an unknown user it answers
// 404, not 400.
FunctionReply adminUser(const FunctionCall& call) {
    if (auto refusal = requireOwner(call)) return *refusal;
    const QString action = text(json::at(call.body, "action"));
    const QString userIdText = text(json::at(call.body, "user_id")).trimmed();
    if (action.isEmpty()) return failure(400, QStringLiteral("Provide an action."));
    if (!isUuid(userIdText)) return failure(400, QStringLiteral("Provide a valid user_id."));
    // Lowercased because several tables hold the id as text and compare it exactly. A uuid cast
    // ignores case, so an id in capitals would match the account but miss its lowercase rows
    // elsewhere.
    const QByteArray userId = userIdText.toLower().toUtf8();

    // The actions below run in this role unless they switch themselves, as set_note, get_activity
    // and the deletion do.
    if (!asRole(call.conn, "auth_admin", call.identity)) return internalError();
    PgResult r = call.conn.exec("SELECT email FROM auth.users WHERE id = $1::uuid", {userId});
    if (!r.ok) return internalError();
    if (r.rows.empty()) return failure(404, QStringLiteral("User not found."));
    const QString storedEmail = QString::fromUtf8(r.rows[0][0].value_or(QByteArray()));
    bool found = false;

    if (action == QLatin1String("delete_user")) {
        const Json& flag = json::at(call.body, "delete_data");
        QStringList removed;
        // Only an explicit false keeps the data; a missing flag or one of another type removes it.
        if (auto f = removeAccount(call, userId, !flag.is_boolean() || flag.get<bool>(), &removed)) return *f;
        FunctionReply reply = ok();
        reply.removedObjects = removed;
        return reply;
    }
    if (action == QLatin1String("reset_password")) {
        // The link signs in as the account, so it only ever goes to the account's own address.
        const QString given = text(json::at(call.body, "email")).trimmed().toLower();
        // The address in the body is an optional cross-check; without one the mail goes to the
        // stored address.
        if (!given.isEmpty() && given != storedEmail) return failure(400, QStringLiteral("The email does not match this user."));
        if (storedEmail.isEmpty()) return failure(400, QStringLiteral("This user has no email."));
        if (!sendRecovery(call.conn, call.settings.publicUrl, userId, storedEmail)) return internalError();
        return ok();
    }
    if (action == QLatin1String("sign_out")) {
        // The second statement runs only if the first succeeded, and either failure answers 500.
        if (!call.conn.exec("UPDATE auth.refresh_tokens SET revoked = true, updated_at = now() WHERE user_id = $1::uuid", {userId}).ok ||
            !call.conn.exec("DELETE FROM auth.sessions WHERE user_id = $1::uuid", {userId}).ok)
            return internalError();
        return ok();
    }
    if (action == QLatin1String("disable_user") || action == QLatin1String("enable_user")) {
        const bool disable = action == QLatin1String("disable_user");
        // A ban is an end date, so disabling sets one far ahead and enabling clears it.
        // callerIsOwner reads the same column, which ends a disabled owner's rights at their next
        // call.
        r = call.conn.exec(disable ? "UPDATE auth.users SET banned_until = now() + interval '100 years', updated_at = now() WHERE id = $1::uuid"
                                   : "UPDATE auth.users SET banned_until = NULL, updated_at = now() WHERE id = $1::uuid",
                           {userId});
        if (!r.ok) return internalError();
        // A disabled account is also signed out everywhere.
        if (disable && !call.conn.exec("UPDATE auth.refresh_tokens SET revoked = true WHERE user_id = $1::uuid", {userId}).ok)
            return internalError();
        return ok();
    }
    if (action == QLatin1String("set_backend_access")) {
        const Json& allow = json::at(call.body, "allow_backend_generation");
        // Must be a real boolean: unlike the deletion flag, a missing value has no default.
        if (!allow.is_boolean()) return failure(400, QStringLiteral("\"allow_backend_generation\" must be true or false."));
        if (!updateMetadata(call.conn, "raw_app_meta_data", userId, Json{{"allow_backend_generation", allow.get<bool>()}}, &found))
            return internalError();
        return ok();
    }
    if (action == QLatin1String("reset_spend")) {
        // Overwrites this one key with 0; the balance and other keys of the same column stay.
        if (!updateMetadata(call.conn, "raw_user_meta_data", userId, Json{{"total_spend_usd", 0}}, &found)) return internalError();
        return ok();
    }
    if (action == QLatin1String("set_tokens")) {
        const Json& tokens = json::at(call.body, "tokens");
        // Any whole number is stored as sent, zero and negative ones too.
        if (!tokens.is_number_integer() || (tokens.is_number_unsigned() && tokens.get<quint64>() > quint64(std::numeric_limits<qint64>::max())))
            return failure(400, QStringLiteral("\"tokens\" must be a whole number."));
        // The check above turned away unsigned values beyond the signed 64-bit range:
        // 9223372036854775808 would turn negative in this conversion. A number written as 5.0 is
        // refused too, since it is parsed as a floating-point value.
        if (!updateMetadata(call.conn, "raw_user_meta_data", userId, Json{{"balance_tokens", tokens.get<qint64>()}}, &found))
            return internalError();
        return ok();
    }
    if (action == QLatin1String("update_role")) {
        const QString role = text(json::at(call.body, "role"));
        static const QStringList roles{QStringLiteral("owner"), QStringLiteral("subscriber"), QStringLiteral("free"),
                                       QStringLiteral("undercoverBoss")};
        // The match is exact, so "Owner" is refused although the owner check would read a stored
        // one as owner.
        if (!roles.contains(role)) return failure(400, QStringLiteral("\"role\" must be one of owner, subscriber, free, undercoverBoss."));
        if (!updateMetadata(call.conn, "raw_app_meta_data", userId, Json{{"role", role.toStdString()}}, &found)) return internalError();
        return ok();
    }
    if (action == QLatin1String("set_note")) {
        const Json& note = json::at(call.body, "note");
        if (!note.is_string()) return failure(400, QStringLiteral("\"note\" must be text."));
        // The note is in a public table, so this leaves the auth_admin role set above.
        if (!asRole(call.conn, "service_role", call.identity)) return internalError();
        // Keeps one note per user: a second one replaces the text and its author. An empty string
        // is stored as an empty note, not removed.
        r = call.conn.exec("INSERT INTO public.admin_user_notes (user_id, note, updated_by) VALUES ($1::uuid, $2, $3) "
                           "ON CONFLICT (user_id) DO UPDATE SET note = excluded.note, updated_by = excluded.updated_by",
                           {userId, QByteArray::fromStdString(note.get<std::string>()), call.identity.userId.toUtf8()});
        if (!r.ok) return internalError();
        return ok();
    }
    if (action == QLatin1String("get_activity")) return activity(call, userId);
    // The action comes from the request, so at most 64 characters of it are echoed.
    return failure(400, QStringLiteral("Unknown action: %1").arg(action.left(64)));
}

FunctionReply flyWorker(const FunctionCall& call) {
    if (auto refusal = requireUser(call.identity)) return *refusal;
    const QString action = text(json::at(call.body, "action"));
    static const QStringList actions{QStringLiteral("start"), QStringLiteral("stop"), QStringLiteral("stop_if_idle"), QStringLiteral("status")};
    // After this check the chain below needs no final else: "status" matches no branch and goes
    // straight to the reply.
    if (!actions.contains(action)) return failure(400, QStringLiteral("\"action\" must be one of start, stop, stop_if_idle, status."));
    // Automatic callers only start and stop an idle worker; stopping a busy one is the owners'.
    if (action == QLatin1String("stop") && !callerIsOwner(call.conn, call.identity))
        return failure(403, QStringLiteral("Only owners can stop the worker."));
    WorkerSupervisor* workers = call.settings.workers;
    // Without a worker command every action, start included, answers 200 with "absent". The owner
    // check for stop comes earlier, so others still get 403 for it.
    if (!workers || !workers->configured()) return {200, Json{{"status", "absent"}, {"machine", Json::object()}}};
    if (action == QLatin1String("start")) {
        // A worker that cannot start is a failure with its reason, never a "stopped" status.
        const QString reason = workers->start();
        // start() gives an empty reason also when a worker is already running, so a repeated start
        // succeeds.
        if (!reason.isEmpty()) return failure(502, QStringLiteral("The worker could not be started: %1").arg(reason));
    } else if (action == QLatin1String("stop")) workers->stop();
    else if (action == QLatin1String("stop_if_idle")) {
        if (!asRole(call.conn, "service_role", call.identity)) return internalError();
        // Counts the jobs of all users, since they share the worker; the role is switched so that
        // the count is not made with the caller's rights.
        const PgResult r = call.conn.exec("SELECT count(*) FROM public.generation_jobs WHERE status IN ('queued', 'running')");
        if (!r.ok) return internalError();
        // A missing count is read as "1", so doubt leaves the worker running; only a count of 0
        // stops it.
        if (r.scalar().value_or("1").toLongLong() == 0) workers->stop();
    }
    // stop() waits for the workers to end, up to the grace period plus five seconds, so the status
    // normally says "stopped" already. A worker that takes longer is still counted as running.
    return {200, workers->status()};
}

}  // namespace edge_functions
