#pragma once
// The gateway's configuration: a key=value file named on the command line.

#include "client_address.h"
#include "pg_connection.h"

class SettingsValues;

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

struct GatewayConfig {
    QString host = QStringLiteral("127.0.0.1");
    int port = 54321;  // 0 picks a free port (the chosen one is printed)
    QString dbHost = QStringLiteral("127.0.0.1");
    int dbPort = 5432;
    QString dbName = QStringLiteral("postgres");
    QString dbUser = QStringLiteral("authenticator");
    QString dbPassword;
    QByteArray jwtSecret;
    QByteArray anonKey;
    QByteArray serviceRoleKey;
    QString dataDir;
    // A stored file that a replacement or a removal freed stays this long (by the database's clock)
    // before a sweep removes it, and so does a file no row names that a start finds younger than
    // this: a replica promoted while it was behind, a backup made by hand (a dump, then a copy of
    // the folder) or a point-in-time restore then finds every file its rows name. 0 removes freed
    // files at once.
    int freedFileGraceSeconds = 24 * 3600;   // freed_file_grace (seconds)
    // What the files one account freed may hold on disk during the grace: past it, the account's
    // older freed files go at the next sweep (its newest ones that fit stay for their grace).
    int freedMibPerAccount = 256;            // freed_mib_per_account (MiB)
    QString siteUrl = QStringLiteral("http://127.0.0.1:3000");
    // Redirect targets of e-mail links besides site_url, comma-separated in the file. A link leads
    // only to an address that equals one of them (or site_url) exactly.
    QStringList redirectUrls;
    // The address e-mail links point at; empty: http://host:port of the running server.
    QString publicUrl;
    // The starting balance of an account is the server's to set: a sign-up or the first seeding of
    // "balance_tokens" may set at most the free sign-up budget in tokens (an older "balance_usd"
    // converted instead, when the account has one). What a token is worth and the free budget are
    // worked out as the application works them out, by its own estimator over the application's
    // settings (the upper-case keys of the file: pricing, generator defaults,
    // FREE_SIGNUP_BALANCE_USD); tivorn-backend fills these two in when it starts.
    double tokenUnitUsd = 0;
    double freeSignupBalanceUsd = 5;
    QHash<QString, QString> applicationValues;
    // max_initial_balance_tokens: a starting balance fixed by the operator instead of the free budget.
    std::optional<qint64> maxInitialBalanceTokens;
    int jwtExpirySeconds = 3600;
    // A new account must confirm its address from the mail it is sent before it can sign in.
    bool emailConfirmation = true;
    // Sign-in, sign-up, one-time link and recovery requests allowed per window from one client
    // address, and mails (sign-up, one-time link, recovery) sent to one e-mail address; more answer
    // 429. Wrong passwords are counted per client address and account: an address that reached
    // auth_failures_per_email is refused for that account, while the account's owner signing in
    // from another address is not.
    int authRateWindowSeconds = 300;
    int authRatePerAddress = 30;
    int authRatePerEmail = 10;
    int authFailuresPerEmail = 10;           // auth_failures_per_email
    // A refresh token presented again this soon after its rotation answers the active session (a lost
    // reply, two refreshes at once); later, reuse ends the session.
    int refreshReuseSeconds = 10;
    // Refreshes of one session per window of auth_rate_window (429 beyond), and the used refresh
    // tokens of a session kept to recognise their reuse (older ones are removed at each refresh).
    int refreshRatePerSession = 30;          // auth_rate_per_session
    int refreshTokenHistory = 50;            // refresh_token_history
    // Deck shares a user may ask for per window of auth_rate_window: each tells whether an address
    // has an account (429 beyond).
    int shareRatePerUser = 10;               // share_rate_per_user
    // The user metadata an account holder may keep, as JSON text: every access token carries it
    // in a request header (max_header_bytes).
    int maxUserMetadataBytes = 16 * 1024;    // max_user_metadata_bytes
    // A password or e-mail change needs the current password unless the session signed in this recently.
    int reauthenticationSeconds = 600;
    int threads = 8;
    // trusted_proxies: the balancers whose word on a client's address is taken (addresses and
    // ranges, comma-separated in the file); empty, every client is its TCP peer (client_address.h).
    clientaddress::TrustedProxies trustedProxies;

    // Transport limits. Bodies over the cap are refused (413) from their Content-Length or as soon
    // as they outgrow it, before they are held in memory; storage uploads get the larger cap.
    int maxBodyBytes = 8 * 1024 * 1024;      // max_body_bytes: every route but /storage/v1
    int maxUploadBytes = 50 * 1024 * 1024;   // max_upload_bytes: /storage/v1
    int maxUrlBytes = 16 * 1024;             // max_url_bytes: the request target (414 beyond)
    int maxHeaderBytes = 32 * 1024;          // max_header_bytes: request line and headers (431 beyond)
    int maxFrameBytes = 1024 * 1024;         // max_frame_bytes: one realtime message
    int headerTimeoutSeconds = 10;           // header_timeout: from a request's first byte to its last header
    int idleTimeoutSeconds = 60;             // idle_timeout: a connection with nothing arriving or to answer
    int maxChannelsPerConnection = 100;      // realtime_max_channels: joined channels on one socket
    int maxChannelsPerUser = 300;            // realtime_max_user_channels: over all sockets of one user
    int bodyTimeoutSeconds = 60;             // body_timeout: from a request's last header to its last body byte
    int maxSocketsPerAddress = 50;           // realtime_max_sockets_per_address: open realtime sockets of one client address
    int maxAnonChannelsPerAddress = 100;     // realtime_max_anon_channels: channels joined without a user, per client address

    // Work limits. Every statement of a request ends at the time-out (57014, as on the hosted
    // service); a request whose client hangs up has its statement cancelled.
    int statementTimeoutMs = 8000;           // statement_timeout (milliseconds)
    // No statement of the gateway's sessions waits longer for a lock, and a session left idle
    // inside a transaction (the gateway stalled between two statements) is ended by the server,
    // so the rows it holds are let go.
    int lockTimeoutMs = 4000;                // lock_timeout (milliseconds)
    int idleInTransactionTimeoutMs = 30000;  // idle_in_transaction_timeout (milliseconds)
    // The link to the database (pg_connection.h, PgLink). Every statement and commit waits at
    // most db_deadline for its answer (503 past it; keep it above statement_timeout, which ends
    // a slow statement on the server); keepalives and the user time-out find a link that drops
    // packets within about 15 s. db_sslmode (disable, allow, prefer, require, verify-ca,
    // verify-full), db_sslrootcert, db_sslcert and db_sslkey: TLS to the database, as libpq
    // reads them (empty: libpq's default).
    int dbDeadlineMs = 20000;                // db_deadline (milliseconds)
    int dbKeepaliveIdleSeconds = 5;          // db_keepalive_idle (seconds)
    int dbKeepaliveIntervalSeconds = 2;      // db_keepalive_interval (seconds)
    int dbKeepaliveCount = 5;                // db_keepalive_count
    int dbTcpUserTimeoutMs = 15000;          // db_tcp_user_timeout (milliseconds)
    // A request, auth or disk thread left idle this long ends, and its database sessions with it
    // (given back to the server); the next request past the threads left starts a thread that
    // opens its own. 0: threads and their sessions are kept for the life of the gateway.
    int dbIdleTimeoutSeconds = 60;           // db_idle_timeout (seconds)
    // db_idle_timeout as a QThreadPool expiry (milliseconds; -1: never).
    int threadExpiryMs() const { return dbIdleTimeoutSeconds > 0 ? dbIdleTimeoutSeconds * 1000 : -1; }
    QString dbSslMode;                       // db_sslmode
    QString dbSslRootCert;                   // db_sslrootcert
    QString dbSslCert;                       // db_sslcert
    QString dbSslKey;                        // db_sslkey
    int maxResponseBytes = 32 * 1024 * 1024; // max_response_bytes: one data API answer (54000 / 413 beyond)
    int maxEmbeds = 32;                      // max_embeds: embedded resources in one select, at all levels
    // Sign-in, sign-up and health run on threads of their own, never queued behind data requests.
    int authThreads = 4;                     // auth_threads
    // Storage's disk work (an upload's body kept as it arrives, flushed and closed; a download read
    // as it is sent; the storage requests themselves) runs on threads of its own, never on the
    // event loop nor on the threads above, so a slow or hung disk holds storage alone. At most
    // max_disk_operations of it wait or run at once: past that, a new storage request answers 503
    // at once (a transfer already under way goes on).
    int diskThreads = 4;                     // disk_threads
    int maxDiskOperations = 64;              // max_disk_operations
    // Writes to the data API made with the anon key alone: body size, and requests per window
    // from one client address (429 beyond).
    int anonMaxBodyBytes = 64 * 1024;        // anon_max_body_bytes
    int anonWritesPerWindow = 60;            // anon_write_rate
    int anonWriteWindowSeconds = 60;         // anon_write_window

    // What the HTTP transport holds for its clients (memory_budget.h): open connections, per client
    // address (the TCP peer, or the source a trusted balancer's PROXY header gives; a trusted proxy's
    // own connections count only toward the total) and in all; past either a new connection is closed
    // at once. Request bodies while they arrive and until answered, what parsing a data API body
    // builds, and answers queued unsent share one budget per client address and one in all: a body
    // past it is refused (503, the connection closed) before more of it is read, a parse past it
    // is refused (503, or 413 when it could never fit), and an answer past it first disconnects the
    // clients whose unsent answers have waited longest without draining.
    int maxClientConnections = 1024;                       // max_client_connections
    int maxClientConnectionsPerAddress = 256;              // max_client_connections_per_address
    int maxHeldBytes = 96 * 1024 * 1024;             // max_held_bytes
    int maxHeldBytesPerAddress = 64 * 1024 * 1024;   // max_held_bytes_per_address

    // What one data request may repeat and how long it may run, checked where the request is
    // parsed, before any work starts (400 or 413 beyond, saying which bound).
    int maxInsertRows = 10000;               // max_insert_rows: rows of one insert or upsert body
    int maxSelectItems = 100;                // max_select_items: items of one select list, at all levels
    int maxSelectAliases = 20;               // max_select_aliases: renamed columns of one select list, at all levels
    // Requests made with the anon key alone run their statements under a time-out of their own;
    // signed-in users and the service role under statement_timeout.
    int anonStatementTimeoutMs = 3000;       // anon_statement_timeout (milliseconds)

    // Realtime joins: what one join may ask for, checked as the join is read. A join over a bound
    // is refused in the channel protocol's error reply, which names the bound, and nothing of it
    // is kept; matching a change then costs at most the bindings of the channels, each looked up
    // once.
    int maxFilterValues = 100;               // realtime_max_filter_values: values of one in.(...) filter
    int maxBindingsPerChannel = 20;          // realtime_max_bindings: postgres_changes bindings of one channel
    int maxJoinBytes = 64 * 1024;            // realtime_max_join_bytes: one join message

    // Realtime deliveries: memory bounded where it is spent. A socket whose client lets more than
    // the cap of outgoing bytes pile up is closed (its queue given back) rather than held. A row
    // whose JSON is larger than the record bound is delivered with its key columns only and the
    // error "Error 413: Payload Too Large". Changes received but not yet delivered are bounded
    // too: past the bound the gateway stops reading notifications, which wait in the database.
    // The unsent bytes of all sockets of one user, and of one client address, share one budget;
    // past it the sockets with the most unsent bytes (those that read slowest) are closed. So are
    // they past the budget of every socket's unsent bytes together.
    int maxQueuedBytesPerSocket = 16 * 1024 * 1024;  // realtime_max_queued_bytes: unsent bytes of one socket
    int maxQueuedBytesPerClient = 32 * 1024 * 1024;  // realtime_max_queued_bytes_per_client: of one user's, one address's sockets
    int maxQueuedBytesTotal = 128 * 1024 * 1024;     // realtime_max_queued_bytes_total: of all sockets together
    int maxRecordBytes = 1024 * 1024;                // realtime_max_record_bytes: one delivered record's JSON
    int maxPendingChanges = 2048;                    // realtime_max_pending_changes: changes held between notification and delivery

    // The "search" of the two browse procedures (400 beyond). The procedures hold their own,
    // larger bounds, which the settings here cannot pass.
    int browseSearchMaxChars = 256;          // browse_search_max_chars: characters of one search
    int browseSearchMaxWords = 10;           // browse_search_max_words: words of one search
    int browseSearchMaxWordChars = 64;       // browse_search_max_word_chars: characters of one word
    // Browse calls with a search one signed-in user (or, with the anon key alone, one client
    // address) may make per window (429 beyond).
    int browseSearchRatePerUser = 120;       // browse_search_rate_per_user
    int browseSearchWindowSeconds = 60;      // browse_search_window

    // The link settings above, as every database connection of the process takes them.
    PgLink dbLink() const;
    // The TLS settings of `values` (db_sslmode, db_sslrootcert, db_sslcert, db_sslkey; in upper
    // case with `workerKeys`) over `link`, checked: a mode libpq knows, files that can be read,
    // a certificate with its key. None, with `error`, otherwise.
    static std::optional<PgLink> tlsFromValues(const SettingsValues& values, PgLink link, QString* error,
                                               bool workerKeys = false);

    // worker_command: the worker program fly-worker starts; worker_config: the workers' own
    // configuration file (both set by local-backend).
    QString workerCommand;
    QString workerConfig;

    // Reads and checks the file; on failure returns none and sets `error` (never quoting a secret).
    // A key the gateway does not read is refused, naming it.
    static std::optional<GatewayConfig> load(const QString& path, QString* error);
    static std::optional<GatewayConfig> fromValues(const QHash<QString, QString>& values, QString* error);

private:
    // The reading itself: every setting is asked of `v`, which so learns the keys the gateway knows.
    static std::optional<GatewayConfig> read(const SettingsValues& v, QString* error);
};

// Writes a new configuration file (owner-only permissions) with a fresh random JWT secret and the
// anon and service-role keys signed with it; `overrides` supplies the other keys. Returns an error text.
std::optional<QString> writeNewConfig(const QString& path, const QHash<QString, QString>& overrides);
