/*
 * Keeps who is signed in and what they may spend, and changes both through the Supabase client.
 * Session events and the start-up session pass through adoptSession, which builds the user from
 * the record, derives the owner override and the demo flag, and starts the seeding of missing
 * credits. Writes to the user metadata and token charges take turns in one queue: enter, read the
 * freshest record, compute from it, write, leave. Coroutines that touch the controller after a
 * wait test a lifetime guard first, because it may have been destroyed meanwhile. Operations that
 * return an optional text give nothing on success and a message for the user on failure.
 */
#include "state/auth_controller.h"

#include "models/token_pricing.h"
#include "services/current_token_pricing.h"
#include "platform/rounding.h"
#include "services/api_config.h"
#include "services/open_ai_cost_estimator.h"
#include "supabase/auth_session.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"
#include "utils/amount_text.h"
#include "supabase/supabase_functions.h"

#include <QLoggingCategory>

#include <algorithm>
#include <variant>

Q_LOGGING_CATEGORY(lcAuthController, "tivorn.auth")

namespace {

const QString kNotConfigured = QString::fromUtf8("Supabase is not configured.");
const QString kSignInToGenerate = QString::fromUtf8("Sign in to generate decks.");
const QString kBalanceUpdateFailed = QString::fromUtf8("Unable to update token balance. Check your connection.");

QString normalisedEmail(const QString& email) { return email.trimmed().toLower(); }

QString failureText(const std::exception& e) {
    // The pointer form of the cast gives null for other exception types instead of throwing, so
    // those fall through to what().
    if (const auto* s = dynamic_cast<const SupabaseError*>(&e)) return s->message();
    return QString::fromUtf8(e.what());
}


QString insufficientTokens(qint64 available, qint64 batches) {
    return QString::fromUtf8("Insufficient tokens. Available %1 for an estimated %2.")
        .arg(amount_text::tokens(available), amount_text::tokens(batches));
}

// The error a delete-account reply carries: an object's non-null "error", or a non-blank text.
std::optional<QString> deletionErrorOf(const Json& data) {
    if (data.is_object()) {
        const Json& error = json::at(data, "error");
        // Within an object only "error" counts; an object without it means success, whatever else
        // it holds.
        if (!error.is_null()) return json::text(error);
        return std::nullopt;
    }
    if (data.is_string()) {
        const QString text = data.get<QString>();
        if (!text.trimmed().isEmpty()) return text;
    }
    return std::nullopt;
}

// GCC 12 rejects braced JSON temporaries inside a co_await expression, so they are built here.
Json oneKey(const char* key, Json value) {
    Json object = Json::object();
    object[key] = std::move(value);
    return object;
}

// Empty when the record yields no id, a null record included. Comparing the result with a known
// user id therefore also rejects a record that could not be read.
QString recordId(const Json& record) { return json::text(json::at(record, "id")).value_or(QString()); }

Json seedKeys(qint64 balance, double spend) {
    Json keys = oneKey("balance_tokens", balance);
    keys["total_spend_usd"] = spend;
    return keys;
}

// The user metadata a new account starts with.
Json newAccountMetadata() {
    Json metadata = oneKey("role", toString(UserRole::Free));
    // The balance and the spend are both stored from the start, which is what seedFreeCredits
    // looks for, so an account created with them needs no later seeding.
    metadata["balance_tokens"] = currentTokenPricing().freeSignupTokens();
    metadata["total_spend_usd"] = 0;
    return metadata;
}

}  // namespace

// ---- the update queue -----------------------------------------------------------------------------

class AuthController::UpdateQueue {
public:
    // Ready at once when nothing runs; otherwise when every earlier entrant has left.
    Future<bool> enter() {
        // With A running, B and C get unresolved futures and wait in that order. A's leave()
        // resolves B's, and B's leave() resolves C's. Whoever awaited enter() owes exactly one
        // leave(), which UpdateSlot pays.
        auto promise = std::make_unique<Promise<bool>>();
        Future<bool> turn = promise->future();
        if (!m_busy) {
            m_busy = true;
            promise->resolve(true);
        } else {
            m_waiting.push_back(std::move(promise));
        }
        return turn;
    }

    void leave() {
        if (m_waiting.empty()) {
            m_busy = false;
            return;
        }
        // The turn passes straight on, so nobody can slip in between.
        auto next = std::move(m_waiting.front());
        // Taken off the list before it is resolved, since resolving may resume the waiter at once
        // and that waiter may call leave() itself.
        m_waiting.pop_front();
        next->resolve(true);
    }

private:
    bool m_busy = false;
    // Holds entries only while m_busy is true; m_busy falls back to false only when a leave()
    // finds this empty.
    std::deque<std::unique_ptr<Promise<bool>>> m_waiting;
};

// Owns one turn in the queue and gives it up on destruction, so every co_return and exception
// passes the turn on. It is built after enter() has been awaited, not before. Copying is barred
// because a second destructor would release a turn that somebody else holds.
class AuthController::UpdateSlot {
public:
    explicit UpdateSlot(std::shared_ptr<UpdateQueue> queue) : m_queue(std::move(queue)) {}
    UpdateSlot(const UpdateSlot&) = delete;
    UpdateSlot& operator=(const UpdateSlot&) = delete;
    ~UpdateSlot() { m_queue->leave(); }

private:
    // Shared ownership keeps the queue alive for coroutines that are still suspended in it when
    // the controller is destroyed.
    std::shared_ptr<UpdateQueue> m_queue;
};

// ---- construction and events ----------------------------------------------------------------------

AuthController::AuthController(SupabaseClient* client, QObject* parent)
    : QObject(parent), m_client(client), m_updates(std::make_shared<UpdateQueue>()) {
    if (m_client) {
        connect(&m_client->auth(), &SupabaseAuth::authStateChanged, this, &AuthController::onAuthStateChanged);
        // Having no session is handled as an empty one, so the signed-out state is set by the same
        // code as after an event.
        adoptSession(m_client->auth().currentSession().value_or(AuthSession()));
    }
    m_isReady = true;
    emit changed();
}

// Ends the lifetime before the members are destroyed, so a coroutine that resumes later sees its
// guard fail and leaves them alone.
AuthController::~AuthController() { m_lifetime.end(); }

QCoro::Task<> AuthController::restoreSession() {
    if (!m_client) co_return;
    const auto guard = m_lifetime.guard();
    // The constructor has already declared the controller ready; this takes it back while the
    // stored session is being read. A second call during that time finds the flag down and does
    // not notify again.
    if (m_isReady) {
        m_isReady = false;
        emit changed();
    }
    try {
        co_await m_client->auth().restoreSession();
    } catch (const std::exception& e) {
        // Only means signing in again.
        qCWarning(lcAuthController, "Restoring the stored session: %s", e.what());
    }
    // If two restores overlap, the first to finish sets the flag and the other one stops here.
    if (!guard || m_isReady) co_return;
    m_isReady = true;
    emit changed();
}

void AuthController::onAuthStateChanged(AuthChangeEvent event, const AuthSession& session) {
    m_roleOverride.reset();
    adoptSession(session);
    // The address must match the one kept by signUp, so signing in to a different account neither
    // shows the message nor uses up the pending address.
    if (event == AuthChangeEvent::signedIn && m_pendingVerificationEmail && session.isValid() &&
        normalisedEmail(session.email()) == *m_pendingVerificationEmail) {
        m_pendingVerificationEmail.reset();
        setInfo(QString::fromUtf8("Account verified. You are signed in."));
    }
}

void AuthController::adoptSession(const AuthSession& session) {
    // A session counts only if its user is an object with an id. Anything less signs the user out
    // here, because the later checks for a changed user compare ids.
    if (!session.isValid() || !session.user.is_object() || recordId(session.user).isEmpty()) {
        m_roleOverride.reset();
        m_user.reset();
        m_isDemoAccount = false;
        emit changed();
        return;
    }
    adoptRecord(session.user);
    // Runs detached, so the user is visible straight away; seeded values arrive later with a
    // changed() of their own.
    detach(seedFreeCredits(session.user), "free credit seeding");
}

void AuthController::adoptRecord(const Json& record) {
    m_user = AuthUser::fromRecord(record, currentTokenPricing());
    // Needs m_user to be set from the same record already, since it reads the role from there.
    applyOwnerMode(record);
    setDemoFlag(record);
    emit changed();
}

void AuthController::applyOwnerMode(const Json& record) {
    const bool ownerMode = m_user && m_user->role == UserRole::Owner &&
                           user_record::boolean(json::at(objectOrEmpty(json::at(record, "user_metadata")), "undercover_boss_mode"))
                               .value_or(false);
    // The override exists only for an owner whose metadata has the flag set to true. A missing
    // flag or another role clears an override left by the previous record.
    m_roleOverride = ownerMode ? std::optional(UserRole::UndercoverBoss) : std::nullopt;
}

void AuthController::setDemoFlag(const Json& record) {
    const QString demo = normalisedEmail(ApiConfig::demoEmail().value_or(QString()));
    const QString email = normalisedEmail(json::text(json::at(record, "email")).value_or(QString()));
    // Both sides must be non-empty; otherwise an unset demo address would match an account that
    // has no email.
    m_isDemoAccount = !demo.isEmpty() && !email.isEmpty() && email == demo;
}

// ---- messages -------------------------------------------------------------------------------------

void AuthController::loadingOn() {
    m_isLoading = true;
    m_errorMessage.reset();
    m_infoMessage.reset();
    emit changed();
}

// Leaves the messages alone, so an operation can set its result first and then end the loading
// state.
void AuthController::loadingOff() {
    m_isLoading = false;
    emit changed();
}

void AuthController::setError(const QString& text) {
    m_errorMessage = text;
    m_infoMessage.reset();
    emit changed();
}

void AuthController::setInfo(const QString& text) {
    m_infoMessage = text;
    m_errorMessage.reset();
    emit changed();
}

void AuthController::clearMessages() {
    // Nothing to clear means no changed(), which spares the listeners a needless refresh.
    if (!m_errorMessage && !m_infoMessage) return;
    m_errorMessage.reset();
    m_infoMessage.reset();
    emit changed();
}

// ---- sign-in operations ---------------------------------------------------------------------------

bool AuthController::beginSignInOperation() {
    if (!m_client) {
        setError(kNotConfigured);
        return false;
    }
    loadingOn();
    return true;
}

// Shared ending of the sign-in operations. The message is set before loading goes off, so
// listeners never see a finished operation without its result. It uses the controller's members,
// so callers test their guard first.
void AuthController::endSignInOperation(std::exception_ptr failure, const QString& failurePrefix,
                                        const std::function<void()>& onSuccess) {
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const AuthError& e) {
            // Errors of the auth service are shown in their own words; other failures get the
            // operation's prefix, as in "Sign in failed. " and then the text.
            setError(e.message());
        } catch (const std::exception& e) {
            setError(failurePrefix + failureText(e));
        } catch (...) {
            setError(failurePrefix.trimmed());
        }
    } else {
        onSuccess();
    }
    loadingOff();
}

QCoro::Task<> AuthController::signInWithPassword(QString email, QString password) {
    const auto guard = m_lifetime.guard();
    if (!beginSignInOperation()) co_return;
    const QString trimmed = email.trimmed();
    std::exception_ptr failure;
    try {
        co_await m_client->auth().signInWithPassword(trimmed, password);
    } catch (...) {
        // Stored rather than handled here, so that success and failure both pass the guard test
        // below before any member is touched.
        failure = std::current_exception();
    }
    if (!guard) co_return;
    endSignInOperation(failure, QString::fromUtf8("Sign in failed. "), [this] { clearMessages(); });
}

QCoro::Task<> AuthController::signUp(QString email, QString password) {
    const auto guard = m_lifetime.guard();
    if (!beginSignInOperation()) co_return;
    const QString trimmed = email.trimmed();
    const Json metadata = newAccountMetadata();
    const QString redirect = kRedirectUrl;
    std::exception_ptr failure;
    try {
        co_await m_client->auth().signUp(trimmed, password, metadata, redirect);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) co_return;
    endSignInOperation(failure, QString::fromUtf8("Sign up failed. "), [this, trimmed] {
        // Signing up does not sign the user in here. The address is kept, normalised, until
        // onAuthStateChanged sees a sign-in with it and announces the verification.
        m_pendingVerificationEmail = normalisedEmail(trimmed);
        setInfo(QString::fromUtf8("Check your inbox to confirm your email."));
    });
}

QCoro::Task<> AuthController::sendMagicLink(QString email) {
    const auto guard = m_lifetime.guard();
    if (!beginSignInOperation()) co_return;
    const QString trimmed = email.trimmed();
    const QString redirect = kRedirectUrl;
    std::exception_ptr failure;
    try {
        co_await m_client->auth().signInWithOtp(trimmed, redirect, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) co_return;
    endSignInOperation(failure, QString::fromUtf8("Magic link failed. "),
                       [this] { setInfo(QString::fromUtf8("Magic link sent. Check your email to continue.")); });
}

QCoro::Task<> AuthController::sendPasswordReset(QString email) {
    const auto guard = m_lifetime.guard();
    if (!beginSignInOperation()) co_return;
    const QString trimmed = email.trimmed();
    const QString redirect = kRedirectUrl;
    std::exception_ptr failure;
    try {
        co_await m_client->auth().resetPasswordForEmail(trimmed, redirect);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) co_return;
    endSignInOperation(failure, QString::fromUtf8("Reset failed. "), [this] { setInfo(QString::fromUtf8("Password reset email sent.")); });
}

QCoro::Task<> AuthController::signInDemo() {
    const auto guard = m_lifetime.guard();
    if (!m_client) {
        setError(kNotConfigured);
        co_return;
    }
    const QString email = ApiConfig::demoEmail().value_or(QString()).trimmed();
    const QString password = ApiConfig::demoPassword().value_or(QString());
    // Checked before loadingOn(), so missing credentials give only an error and no loading state
    // that would have to be ended.
    if (email.isEmpty() || password.trimmed().isEmpty()) {
        setError(QString::fromUtf8("Demo credentials are not configured."));
        co_return;
    }
    loadingOn();
    std::exception_ptr failure;
    try {
        co_await m_client->auth().signInWithPassword(email, password);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) co_return;
    endSignInOperation(failure, QString::fromUtf8("Demo sign in failed. "), [this] { clearMessages(); });
}

QCoro::Task<> AuthController::signOut() {
    // The user is cleared before the request, so the screens show the signed-out state without
    // waiting for the network. Nothing after the wait touches the controller, which is why no
    // guard is taken.
    m_isDemoAccount = false;
    m_roleOverride.reset();
    m_user.reset();
    emit changed();
    if (!m_client) co_return;
    try {
        co_await m_client->auth().signOut();
    } catch (const std::exception&) {
        // The local session is gone whatever the service said.
    }
}

// ---- role and tokens ------------------------------------------------------------------------------

std::optional<UserRole> AuthController::effectiveRole() const {
    // The override wins over the stored role, so an owner in undercover mode is treated as
    // UndercoverBoss wherever the effective role is asked for.
    if (m_roleOverride) return m_roleOverride;
    if (m_user) return m_user->role;
    return std::nullopt;
}

namespace {
// UndercoverBoss is left out on purpose of the rule: an owner in that mode is charged and can run
// out like a limited user.
bool isUnlimited(UserRole role) { return role == UserRole::Owner || role == UserRole::Subscriber; }
}  // namespace

bool AuthController::hasUnlimitedTokens() const {
    const auto role = effectiveRole();
    return m_user && role && isUnlimited(*role);
}

std::optional<qint64> AuthController::effectiveTokenBalance() const {
    if (!m_user) return std::nullopt;
    // For unlimited roles the stored balance is passed on as it is and may be empty. Limited roles
    // without a balance are shown the free signup tokens instead, the same fallback the
    // reservation uses.
    if (hasUnlimitedTokens()) return m_user->tokenBalance;
    if (m_user->tokenBalance) return m_user->tokenBalance;
    return currentTokenPricing().freeSignupTokens();
}

QCoro::Task<std::optional<QString>> AuthController::reserveGenerationTokens(OpenAiCostEstimate estimate) {
    const auto guard = m_lifetime.guard();
    if (!m_user) co_return kSignInToGenerate;
    const double cost = rounding::round4(estimate.textCostUsd + estimate.imageCostUsd);
    // An estimate of less than one batch goes through with no charge and no spend recorded.
    if (estimate.tokenBatches < 1) co_return std::nullopt;
    const QString userId = m_user->id;

    // The balance is worked out on the freshest record, inside the queue, so a reservation never
    // overwrites a charge that another one has just made.
    std::optional<UpdateSlot> slot;
    AuthUser latest = *m_user;
    Json record;
    if (m_client) {
        const auto queue = m_updates;
        co_await queue->enter();
        // Taken before the guard test: if the controller has gone, returning destroys the slot and
        // the next waiter gets its turn.
        slot.emplace(queue);
        if (!guard) co_return kBalanceUpdateFailed;
        record = co_await latestRecord();
        if (!guard) co_return kBalanceUpdateFailed;
        // Whoever asked may have signed out (or another user in) while the request waited.
        if (!m_user || m_user->id != userId || recordId(record) != userId) co_return kSignInToGenerate;
        latest = AuthUser::fromRecord(record, currentTokenPricing());
    }

    // The override comes first here too, then the role of the fresh record rather than the one
    // held in memory.
    const UserRole role = m_roleOverride.value_or(latest.role);
    std::optional<qint64> newBalance = latest.tokenBalance;
    if (!isUnlimited(role)) {
        const qint64 available = latest.tokenBalance.value_or(currentTokenPricing().freeSignupTokens());
        // A balance equal to the estimate is enough: 5 available for 5 batches leaves 0, while 4
        // is refused. Unlimited roles skip this and keep their balance, though their spend is
        // still recorded.
        if (available < estimate.tokenBatches) co_return insufficientTokens(available, estimate.tokenBatches);
        newBalance = available - estimate.tokenBatches;
    }
    if (!m_client) {
        recordSpendLocally(latest, newBalance, cost);
        co_return std::nullopt;
    }
    co_return co_await chargeOnServer(latest, record, role, estimate.tokenBatches, cost);
}

// Runs inside the turn its caller holds and must not enter the queue itself, or it would wait for
// a turn that cannot come.
QCoro::Task<std::optional<QString>> AuthController::chargeOnServer(AuthUser latest, Json record, UserRole role, qint64 batches,
                                                                   double cost) {
    const auto guard = m_lifetime.guard();
    // The server charges only a stored balance; an account that has none yet gets the one it is
    // shown (the legacy conversion or the free credit) through the guarded metadata update first.
    if (!isUnlimited(role) && !user_record::integer(json::at(json::at(record, "user_metadata"), "balance_tokens"))) {
        const qint64 available = latest.tokenBalance.value_or(currentTokenPricing().freeSignupTokens());
        bool seeded = true;
        try {
            Json seededRecord = co_await updateMetadata(record, oneKey("balance_tokens", available), latest.role);
            if (seededRecord.is_object()) record = std::move(seededRecord);
        } catch (const std::exception&) {
            seeded = false;
        }
        if (!guard || !seeded) co_return kBalanceUpdateFailed;
    }
    // The number of batches is sent rather than the new balance, so the subtraction is the
    // server's and its answer decides what is shown.
    Json args = oneKey("tokens", batches);
    args["cost_usd"] = cost;
    Json answer;
    try {
        answer = co_await m_client->rpc(QString::fromUtf8("spend_generation_tokens"), args);
    } catch (const std::exception&) {
        co_return kBalanceUpdateFailed;
    }
    if (!guard) co_return std::nullopt;
    if (!m_user) co_return kSignInToGenerate;
    if (!answer.is_object()) co_return kBalanceUpdateFailed;
    // Only a literal true counts as charged. An answer with charged false and available 3 for 5
    // batches becomes the insufficient-tokens message with those two numbers; a missing
    // "available" reads as 0.
    if (json::at(answer, "charged") != Json(true)) {
        const qint64 available = user_record::integer(json::at(answer, "available")).value_or(0);
        co_return insufficientTokens(available, batches);
    }
    const auto balance = user_record::integer(json::at(answer, "balance_tokens"));
    // The server's total replaces the local one; if the answer has none, the total from the record
    // read before the charge stays.
    const double total = user_record::number(json::at(answer, "total_spend_usd")).value_or(latest.totalSpendUsd);
    m_user = latest.copyWith(balance, total);
    emit changed();
    co_return std::nullopt;
}

void AuthController::recordSpendLocally(const AuthUser& latest, std::optional<qint64> newBalance, double cost) {
    m_user = m_user->copyWith(newBalance, rounding::round4(latest.totalSpendUsd + cost));
    emit changed();
}

// Gives the user record from the service, else the copy in the current session, else null when
// there is no session or the controller has gone. It does not throw for a failed request, so
// callers check the id of what they get.
QCoro::Task<Json> AuthController::latestRecord() {
    const auto guard = m_lifetime.guard();
    SupabaseClient* client = m_client;
    std::optional<Json> fetched;
    try {
        HttpRequest request;
        request.url = client->endpoint(QString::fromUtf8("auth/v1/user"));
        const HttpReply reply = co_await client->send(std::move(request));
        if (reply.isSuccess()) {
            Json body = json::parse(reply.body);
            // The user may come bare or wrapped under "user"; the wrapper is recognised by having
            // no "id" of its own.
            if (body.is_object() && !json::has(body, "id") && json::at(body, "user").is_object()) body = body["user"];
            if (body.is_object() && !recordId(body).isEmpty()) fetched = std::move(body);
        }
    } catch (const std::exception&) {
        // The session's own copy is the next best thing.
    }
    // Needs nothing from the controller, so it comes before the guard test; the session fallback
    // below does need the client and comes after.
    if (fetched) co_return *fetched;
    if (!guard) co_return Json(nullptr);
    const auto session = client->auth().currentSession();
    co_return session ? session->user : Json(nullptr);
}

// Merges the keys into the record's metadata and sends the whole. Metadata with a balance and a
// spend plus the key use_backend_generation goes out with all three. The caller must hold the
// queue's turn from reading the record to here, or another update's values could be written back
// stale. Failures are thrown to the caller.
QCoro::Task<Json> AuthController::updateMetadata(Json record, Json keys, UserRole roleWhenMissing) {
    // The current session's metadata when the fresh record could not be read.
    if (!record.is_object()) {
        const auto session = m_client->auth().currentSession();
        if (!session) throw AuthError(401, QString::fromUtf8("session_not_found"), QString::fromUtf8("Auth session missing!"));
        record = session->user;
    }
    Json metadata = objectOrEmpty(json::at(record, "user_metadata"));
    // A stored role is never replaced by the fallback, only a missing one filled in; the keys in
    // the loop below do replace stored values.
    if (json::at(metadata, "role").is_null()) metadata["role"] = toString(roleWhenMissing);
    for (auto it = keys.begin(); it != keys.end(); ++it) metadata[it.key()] = it.value();
    co_return co_await m_client->auth().updateUser(metadata);
}

QCoro::Task<std::optional<QString>> AuthController::setBackendGenerationPreference(bool prefer) {
    const auto guard = m_lifetime.guard();
    const QString failed = QString::fromUtf8("Unable to update cloud generation preference.");
    if (!m_user) co_return QString::fromUtf8("Sign in to update cloud generation settings.");
    if (!m_client) {
        m_user = m_user->copyWith(std::nullopt, std::nullopt, prefer);
        emit changed();
        co_return std::nullopt;
    }
    const QString userId = m_user->id;
    const auto queue = m_updates;
    co_await queue->enter();
    UpdateSlot slot(queue);
    if (!guard) co_return failed;
    const Json record = co_await latestRecord();
    if (!guard) co_return failed;
    // The user may have changed during either wait, and the preference belongs to the one who
    // asked for it.
    if (!m_user || m_user->id != userId || recordId(record) != userId)
        co_return QString::fromUtf8("Sign in to update cloud generation settings.");
    Json updated;
    bool refused = false;
    try {
        updated = co_await updateMetadata(record, oneKey("use_backend_generation", prefer), user_record::role(record));
    } catch (const std::exception&) {
        refused = true;
    }
    // With the controller gone only the outcome can be reported; m_user must not be touched.
    if (!guard) co_return refused ? std::optional(failed) : std::nullopt;
    if (refused) co_return failed;
    // A reply without a record still means the update was accepted, so the preference is set on
    // the user already held.
    m_user = updated.is_object() ? AuthUser::fromRecord(updated, currentTokenPricing())
                                 : m_user->copyWith(std::nullopt, std::nullopt, prefer);
    emit changed();
    co_return std::nullopt;
}

void AuthController::setUndercoverBoss(bool enabled) {
    // Looks at the stored role, not the effective one; otherwise an owner already in undercover
    // mode could not switch it off.
    if (!m_user || m_user->role != UserRole::Owner) return;
    const std::optional<UserRole> wanted = enabled ? std::optional(UserRole::UndercoverBoss) : std::nullopt;
    if (wanted == m_roleOverride) return;
    const auto previous = m_roleOverride;
    // Shown at once and saved in the background. The earlier value goes along because a failed
    // save has to put it back.
    m_roleOverride = wanted;
    emit changed();
    if (m_client) detach(saveOwnerMode(enabled, previous), "owner mode save");
}

QCoro::Task<> AuthController::saveOwnerMode(bool enabled, std::optional<UserRole> previous) {
    const auto guard = m_lifetime.guard();
    // Read before the first wait, while the user is still the one who flipped the switch.
    const QString userId = m_user ? m_user->id : QString();
    const auto queue = m_updates;
    co_await queue->enter();
    UpdateSlot slot(queue);
    if (!guard) co_return;
    const Json record = co_await latestRecord();
    if (!guard) co_return;
    if (!m_user || m_user->id != userId) co_return;
    Json updated;
    bool failed = false;
    try {
        updated = co_await updateMetadata(record, oneKey("undercover_boss_mode", enabled), UserRole::Owner);
    } catch (const std::exception&) {
        failed = true;
    }
    if (!guard) co_return;
    if (failed) {
        m_roleOverride = previous;
        setError(QString::fromUtf8("Unable to save owner mode preference."));
        co_return;
    }
    // Without a record in the reply, the override set by setUndercoverBoss simply stays.
    if (updated.is_object()) {
        m_user = AuthUser::fromRecord(updated, currentTokenPricing());
        applyOwnerMode(updated);
    }
    emit changed();
}

QCoro::Task<> AuthController::seedFreeCredits(Json record) {
    const auto guard = m_lifetime.guard();
    // True for a Free or UndercoverBoss record that lacks a readable balance or spend. Every
    // adopted session starts the seeding again, so this has to turn false once both are stored.
    const auto needsSeeding = [](const Json& r) {
        const UserRole role = user_record::role(r);
        if (role != UserRole::Free && role != UserRole::UndercoverBoss) return false;
        const Json meta = objectOrEmpty(json::at(r, "user_metadata"));
        return !user_record::integer(json::at(meta, "balance_tokens")) || !user_record::number(json::at(meta, "total_spend_usd"));
    };
    // This first look at the session's record spares settled accounts the queue and the request.
    if (!m_client || !needsSeeding(record)) co_return;
    const QString userId = recordId(record);
    const auto queue = m_updates;
    co_await queue->enter();
    UpdateSlot slot(queue);
    if (!guard) co_return;
    // Looked at again on the freshest record: a charge made meanwhile must not be overwritten.
    const Json latest = co_await latestRecord();
    if (!guard || recordId(latest) != userId || !needsSeeding(latest)) co_return;
    const Json meta = objectOrEmpty(json::at(latest, "user_metadata"));
    const TokenPricing pricing = currentTokenPricing();
    // Each value already stored is kept and only the missing one is filled in: a record with a
    // balance but no spend keeps its balance and gets a spend of 0.
    const qint64 balance = user_record::integer(json::at(meta, "balance_tokens"))
                               .value_or(user_record::legacyBalanceTokens(meta, pricing));
    const double spend = user_record::number(json::at(meta, "total_spend_usd")).value_or(0.0);
    Json updated;
    try {
        updated = co_await updateMetadata(latest, seedKeys(balance, spend), user_record::role(latest));
    } catch (const std::exception&) {
        // A failed seeding is not reported; the next adopted session tries again.
        co_return;
    }
    if (!guard || !updated.is_object() || !m_user || m_user->id != userId) co_return;
    m_user = AuthUser::fromRecord(updated, pricing);
    emit changed();
}

// ---- account deletion -----------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> AuthController::deleteAccount() {
    const auto guard = m_lifetime.guard();
    if (!m_client) co_return kNotConfigured;
    loadingOn();
    std::optional<Json> data;
    std::optional<QString> failure;
    try {
        data = co_await m_client->functions().invoke(QString::fromUtf8("delete-account"), oneKey("delete_data", true));
    } catch (const FunctionsError& e) {
        // The refusal's own words, read as a reply's are, else the status line's reason phrase.
        failure = deletionErrorOf(e.details());
        if (!failure && !e.reasonPhrase().trimmed().isEmpty()) failure = e.reasonPhrase();
        if (!failure) failure = QString::fromUtf8("Account deletion failed. ") + failureText(e);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8("Account deletion failed. ") + failureText(e);
    }
    if (!guard) co_return failure;
    // A call that went through can still carry an error in its reply, so the account counts as
    // deleted only after this check.
    if (!failure && data) failure = deletionErrorOf(*data);
    if (failure) {
        // The failure is returned and not set as the error message, so showing it is up to the
        // caller.
        loadingOff();
        co_return failure;
    }
    // Cleared before the sign-out request, so the deleted account disappears at once; loading
    // stays on until that request has ended.
    m_user.reset();
    m_roleOverride.reset();
    m_isDemoAccount = false;
    emit changed();
    try {
        co_await m_client->auth().signOut();
    } catch (const std::exception&) {
        // The account is gone; a failed sign-out changes nothing for the user.
    }
    if (!guard) co_return std::nullopt;
    loadingOff();
    co_return std::nullopt;
}
