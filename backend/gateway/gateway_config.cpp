/*
 * Turns key=value settings into a checked gateway configuration, and writes a new configuration
 * file with a fresh secret and two keys signed by it. Loading runs from the file's text to a hash
 * of values, then through one long pass that reads and range-checks each setting, and last through
 * a search for keys that nobody asked for. The first problem ends the pass: the caller gets no
 * configuration, and the error text names the setting. The database link settings are gathered
 * into a PgLink separately, and their TLS part can also be read under upper-case names.
 */
#include "gateway_config.h"

#include "jwt.h"
#include "settings_values.h"
#include "platform/env_file.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

namespace {

// An absent key counts as success and leaves *out alone, so the default already in the
// configuration stands. A key that is present must parse: an empty value fails instead of meaning
// the default. Both bounds are inclusive, and *out is written only after every check has passed.
bool readInt(const SettingsValues& v, const QString& key, int lo, int hi, int* out, QString* error) {
    if (!v.contains(key)) return true;
    bool ok = false;
    const int n = v.value(key).trimmed().toInt(&ok);
    if (!ok || n < lo || n > hi) {
        *error = QStringLiteral("configuration: %1 must be a whole number from %2 to %3").arg(key).arg(lo).arg(hi);
        return false;
    }
    *out = n;
    return true;
}

// A key must be a token signed with the secret whose role is the expected one.
bool checkKey(const QByteArray& key, const QByteArray& secret, const char* role, const QString& name, QString* error) {
    const auto verified = jwt::verify(key, secret, QDateTime::currentSecsSinceEpoch());
    if (!verified.ok()) {
        *error = QStringLiteral("configuration: %1 does not verify with jwt_secret (%2)").arg(name, jwt::describe(verified.failure));
        return false;
    }
    const Json& r = json::at(verified.claims, "role");
    // The type is tested first, so the text is taken only from a claim that is a string; a missing
    // role or one of another type ends in the same error as a wrong one.
    if (!r.is_string() || r.get<std::string>() != role) {
        *error = QStringLiteral("configuration: %1 must carry the role \"%2\"").arg(name, QString::fromLatin1(role));
        return false;
    }
    return true;
}

}  // namespace

// Lays the TLS settings found in `v` over the ones `link` came with; the caller's own copy is
// untouched, as `link` is taken by value. With `workerKeys` the names are looked up in upper case,
// db_sslmode as DB_SSLMODE, and the error messages use the same form, so they match what stands in
// the file being read.
std::optional<PgLink> GatewayConfig::tlsFromValues(const SettingsValues& v, PgLink link, QString* error, bool workerKeys) {
    const auto name = [workerKeys](const char* key) { return workerKeys ? QString::fromLatin1(key).toUpper() : QString::fromLatin1(key); };
    const auto has = [&](const char* key) { return v.contains(name(key)); };
    const auto value = [&](const char* key) { return v.value(name(key)).trimmed(); };
    if (has("db_sslmode")) link.sslMode = value("db_sslmode");
    static const QStringList modes{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
    if (!link.sslMode.isEmpty() && !modes.contains(link.sslMode)) {
        *error = QStringLiteral("configuration: %1 must be one of %2").arg(name("db_sslmode"), modes.join(QStringLiteral(", ")));
        return std::nullopt;
    }
    // Each pair ties a setting to the field of the local `link` it fills. The checks below look at
    // the field, not at the setting, so a path that came in with `link` is tested as well. A
    // setting given as empty clears its field and skips the checks.
    for (const auto& [key, field] : {std::pair{"db_sslrootcert", &link.sslRootCert}, std::pair{"db_sslcert", &link.sslCert},
                                     std::pair{"db_sslkey", &link.sslKey}}) {
        if (has(key)) *field = value(key);
        if (field->isEmpty()) continue;
        // The connection options separate their values with ';'.
        if (field->contains(';')) {
            *error = QStringLiteral("configuration: %1 must not contain ';'").arg(name(key));
            return std::nullopt;
        }
        if (!QFileInfo(*field).isReadable()) {
            *error = QStringLiteral("configuration: %1 names %2, which cannot be read").arg(name(key), *field);
            return std::nullopt;
        }
    }
    // Compared only after the loop, when both fields have their final values: one may come from
    // `link` and the other from `v`. The root certificate has no such partner and may stand alone.
    if (link.sslCert.isEmpty() != link.sslKey.isEmpty()) {
        *error = QStringLiteral("configuration: %1 and %2 go together").arg(name("db_sslcert"), name("db_sslkey"));
        return std::nullopt;
    }
    return link;
}

namespace {

QByteArray signKey(const char* role, const QByteArray& secret) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    Json claims = Json::object();
    claims["iss"] = "tivorn-backend";
    claims["role"] = role;
    claims["iat"] = now;
    // Ten years of 365 days, 315,360,000 seconds from now; leap days are not counted, so the key
    // ends two or three days short of ten calendar years.
    claims["exp"] = now + 10LL * 365 * 24 * 3600;
    return jwt::sign(claims, secret);
}

}  // namespace

// Every key the file may hold is one read here (SettingsValues): fromValues() refuses the rest.
std::optional<GatewayConfig> GatewayConfig::read(const SettingsValues& v, QString* error) {
    // Starts from the defaults of GatewayConfig. Settings guarded by contains() or read by
    // readInt() keep their default when absent; the others are assigned whether or not the file
    // holds them.
    GatewayConfig c;
    if (v.contains("host")) c.host = v.value("host").trimmed();
    // Port 0 is allowed here, where it asks the system for any free port when listening; db_port
    // names a server to connect to and so starts at 1.
    if (!readInt(v, "port", 0, 65535, &c.port, error)) return std::nullopt;
    if (v.contains("db_host")) c.dbHost = v.value("db_host").trimmed();
    if (!readInt(v, "db_port", 1, 65535, &c.dbPort, error)) return std::nullopt;
    if (v.contains("db_name")) c.dbName = v.value("db_name").trimmed();
    if (v.contains("db_user")) c.dbUser = v.value("db_user").trimmed();
    // The password and the secret below are not trimmed: a space at either end is part of them.
    // The signed keys are trimmed, as a token holds no spaces.
    c.dbPassword = v.value("db_password");
    c.jwtSecret = v.value("jwt_secret").toUtf8();
    c.anonKey = v.value("anon_key").trimmed().toUtf8();
    c.serviceRoleKey = v.value("service_role_key").trimmed().toUtf8();
    c.dataDir = v.value("data_dir").trimmed();
    if (v.contains("site_url")) c.siteUrl = v.value("site_url").trimmed();
    // SkipEmptyParts drops only parts with nothing in them; the test on the trimmed text drops
    // blank ones too. "a, ,b," gives "a" and "b".
    for (const QString& u : v.value("redirect_urls").split(',', Qt::SkipEmptyParts))
        if (!u.trimmed().isEmpty()) c.redirectUrls.append(u.trimmed());
    c.publicUrl = v.value("public_url").trimmed();
    if (auto trusted = clientaddress::TrustedProxies::parse(v.value("trusted_proxies"), error)) c.trustedProxies = std::move(*trusted);
    else return std::nullopt;
    if (v.contains("max_initial_balance_tokens")) {
        bool ok = false;
        // Read as 64 bits, so readInt() does not serve here. There is no upper bound of its own,
        // but a number too large for qint64 fails the conversion and is refused.
        const qint64 tokens = v.value("max_initial_balance_tokens").trimmed().toLongLong(&ok);
        if (!ok || tokens < 0) {
            *error = QStringLiteral("configuration: max_initial_balance_tokens must be a whole number of 0 or more");
            return std::nullopt;
        }
        c.maxInitialBalanceTokens = tokens;
    }
    // The application's settings (upper-case keys), for the free sign-up budget; those the
    // application does not know are unknown here too.
    static const QRegularExpression applicationKey(QStringLiteral("^[A-Z][A-Z0-9_]*$"));
    // Collects each key of this form, known to the application or not. The narrower test in
    // acceptWhere() below decides which of them count as known, so a misspelt upper-case key is
    // copied here and still refused by fromValues().
    for (auto it = v.all().constBegin(); it != v.all().constEnd(); ++it)
        if (applicationKey.match(it.key()).hasMatch()) c.applicationValues.insert(it.key(), it.value());
    v.acceptWhere([](const QString& key) { return applicationKey.match(key).hasMatch() && settings::isApplicationKey(key); });
    // Read by the workers' supervisor and by the workers it starts.
    c.workerCommand = v.value("worker_command").trimmed();
    c.workerConfig = v.value("worker_config").trimmed();
    if (!readInt(v, "freed_file_grace", 0, 365 * 24 * 3600, &c.freedFileGraceSeconds, error)) return std::nullopt;
    // The bound is in MiB: 1024 * 1024 of them make 1 TiB.
    if (!readInt(v, "freed_mib_per_account", 0, 1024 * 1024, &c.freedMibPerAccount, error)) return std::nullopt;
    if (!readInt(v, "jwt_expiry", 30, 7 * 24 * 3600, &c.jwtExpirySeconds, error)) return std::nullopt;
    if (!readInt(v, "threads", 1, 256, &c.threads, error)) return std::nullopt;
    if (v.contains("email_confirmation")) {
        // Case does not matter, but only these four words are taken: "ON" and "True" pass, while
        // "1", "yes" or an empty value are errors. An absent key keeps the default.
        const QString on = v.value("email_confirmation").trimmed().toLower();
        if (on == QLatin1String("on") || on == QLatin1String("true")) c.emailConfirmation = true;
        else if (on == QLatin1String("off") || on == QLatin1String("false")) c.emailConfirmation = false;
        else {
            *error = QStringLiteral("configuration: email_confirmation must be on or off");
            return std::nullopt;
        }
    }
    if (!readInt(v, "auth_rate_window", 1, 24 * 3600, &c.authRateWindowSeconds, error)) return std::nullopt;
    if (!readInt(v, "auth_rate_per_address", 1, 100'000'000, &c.authRatePerAddress, error)) return std::nullopt;
    if (!readInt(v, "auth_rate_per_email", 1, 100'000'000, &c.authRatePerEmail, error)) return std::nullopt;
    if (!readInt(v, "auth_failures_per_email", 1, 100'000'000, &c.authFailuresPerEmail, error)) return std::nullopt;
    if (!readInt(v, "refresh_token_reuse_interval", 0, 3600, &c.refreshReuseSeconds, error)) return std::nullopt;
    if (!readInt(v, "auth_rate_per_session", 1, 100'000'000, &c.refreshRatePerSession, error)) return std::nullopt;
    if (!readInt(v, "refresh_token_history", 16, 100000, &c.refreshTokenHistory, error)) return std::nullopt;
    if (!readInt(v, "share_rate_per_user", 1, 100'000'000, &c.shareRatePerUser, error)) return std::nullopt;
    // The byte limits are held in int. 1 << 30 (1,073,741,824, or 1 GiB) is the largest power of
    // two that fits, so a higher bound here would need a wider type in readInt() and in the field.
    if (!readInt(v, "max_user_metadata_bytes", 1024, 1 << 30, &c.maxUserMetadataBytes, error)) return std::nullopt;
    if (!readInt(v, "reauthentication_window", 0, 24 * 3600, &c.reauthenticationSeconds, error)) return std::nullopt;
    if (!readInt(v, "max_body_bytes", 1024, 1 << 30, &c.maxBodyBytes, error)) return std::nullopt;
    if (!readInt(v, "max_upload_bytes", 1024, 1 << 30, &c.maxUploadBytes, error)) return std::nullopt;
    if (!readInt(v, "max_url_bytes", 256, 1 << 20, &c.maxUrlBytes, error)) return std::nullopt;
    if (!readInt(v, "max_header_bytes", 1024, 1 << 20, &c.maxHeaderBytes, error)) return std::nullopt;
    if (!readInt(v, "max_frame_bytes", 1024, 1 << 30, &c.maxFrameBytes, error)) return std::nullopt;
    if (!readInt(v, "header_timeout", 1, 3600, &c.headerTimeoutSeconds, error)) return std::nullopt;
    if (!readInt(v, "idle_timeout", 1, 24 * 3600, &c.idleTimeoutSeconds, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_channels", 1, 100000, &c.maxChannelsPerConnection, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_user_channels", 1, 1000000, &c.maxChannelsPerUser, error)) return std::nullopt;
    if (!readInt(v, "body_timeout", 1, 24 * 3600, &c.bodyTimeoutSeconds, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_sockets_per_address", 1, 1000000, &c.maxSocketsPerAddress, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_anon_channels", 1, 1000000, &c.maxAnonChannelsPerAddress, error)) return std::nullopt;
    // From here to db_deadline the values are milliseconds, unlike the timeouts above, which are
    // seconds. The upper bound of a day is 86,400,000, well within int; the lower bound of 100
    // refuses a small number that was meant as seconds, such as 30.
    if (!readInt(v, "statement_timeout", 100, 24 * 3600 * 1000, &c.statementTimeoutMs, error)) return std::nullopt;
    if (!readInt(v, "lock_timeout", 100, 24 * 3600 * 1000, &c.lockTimeoutMs, error)) return std::nullopt;
    if (!readInt(v, "idle_in_transaction_timeout", 100, 24 * 3600 * 1000, &c.idleInTransactionTimeoutMs, error)) return std::nullopt;
    if (!readInt(v, "db_deadline", 100, 3600 * 1000, &c.dbDeadlineMs, error)) return std::nullopt;
    if (!readInt(v, "db_keepalive_idle", 1, 3600, &c.dbKeepaliveIdleSeconds, error)) return std::nullopt;
    if (!readInt(v, "db_keepalive_interval", 1, 3600, &c.dbKeepaliveIntervalSeconds, error)) return std::nullopt;
    if (!readInt(v, "db_keepalive_count", 1, 100, &c.dbKeepaliveCount, error)) return std::nullopt;
    if (!readInt(v, "db_tcp_user_timeout", 0, 3600 * 1000, &c.dbTcpUserTimeoutMs, error)) return std::nullopt;
    if (!readInt(v, "db_idle_timeout", 0, 24 * 3600, &c.dbIdleTimeoutSeconds, error)) return std::nullopt;
    // Begins with an empty PgLink, so nothing but this file's lower-case settings and PgLink's own
    // defaults reaches the four fields. They are stored flat here and put back into a link by
    // dbLink().
    if (const auto tls = tlsFromValues(v, PgLink{}, error)) {
        c.dbSslMode = tls->sslMode;
        c.dbSslRootCert = tls->sslRootCert;
        c.dbSslCert = tls->sslCert;
        c.dbSslKey = tls->sslKey;
    } else {
        return std::nullopt;
    }
    if (!readInt(v, "max_response_bytes", 64 * 1024, 1 << 30, &c.maxResponseBytes, error)) return std::nullopt;
    if (!readInt(v, "max_embeds", 1, 1000, &c.maxEmbeds, error)) return std::nullopt;
    if (!readInt(v, "auth_threads", 1, 256, &c.authThreads, error)) return std::nullopt;
    if (!readInt(v, "disk_threads", 1, 256, &c.diskThreads, error)) return std::nullopt;
    if (!readInt(v, "max_disk_operations", 1, 1'000'000, &c.maxDiskOperations, error)) return std::nullopt;
    if (!readInt(v, "anon_max_body_bytes", 1024, 1 << 30, &c.anonMaxBodyBytes, error)) return std::nullopt;
    if (!readInt(v, "anon_write_rate", 1, 100'000'000, &c.anonWritesPerWindow, error)) return std::nullopt;
    if (!readInt(v, "anon_write_window", 1, 24 * 3600, &c.anonWriteWindowSeconds, error)) return std::nullopt;
    if (!readInt(v, "max_client_connections", 1, 1'000'000, &c.maxClientConnections, error)) return std::nullopt;
    if (!readInt(v, "max_client_connections_per_address", 1, 1'000'000, &c.maxClientConnectionsPerAddress, error)) return std::nullopt;
    if (!readInt(v, "max_held_bytes", 1024 * 1024, 1 << 30, &c.maxHeldBytes, error)) return std::nullopt;
    if (!readInt(v, "max_held_bytes_per_address", 1024 * 1024, 1 << 30, &c.maxHeldBytesPerAddress, error)) return std::nullopt;
    if (!readInt(v, "max_insert_rows", 1, 10'000'000, &c.maxInsertRows, error)) return std::nullopt;
    if (!readInt(v, "max_select_items", 1, 100000, &c.maxSelectItems, error)) return std::nullopt;
    if (!readInt(v, "max_select_aliases", 0, 100000, &c.maxSelectAliases, error)) return std::nullopt;
    if (!readInt(v, "anon_statement_timeout", 100, 24 * 3600 * 1000, &c.anonStatementTimeoutMs, error)) return std::nullopt;

    if (!readInt(v, "realtime_max_filter_values", 1, 100000, &c.maxFilterValues, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_bindings", 1, 10000, &c.maxBindingsPerChannel, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_join_bytes", 1024, 1 << 30, &c.maxJoinBytes, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_queued_bytes", 64 * 1024, 1 << 30, &c.maxQueuedBytesPerSocket, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_queued_bytes_per_client", 64 * 1024, 1 << 30, &c.maxQueuedBytesPerClient, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_queued_bytes_total", 64 * 1024, 1 << 30, &c.maxQueuedBytesTotal, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_record_bytes", 1024, 1 << 30, &c.maxRecordBytes, error)) return std::nullopt;
    if (!readInt(v, "realtime_max_pending_changes", 16, 1 << 20, &c.maxPendingChanges, error)) return std::nullopt;

    // Up to the browse procedures' own bounds (1024 characters, 32 words, 128 characters a word).
    if (!readInt(v, "browse_search_max_chars", 1, 1024, &c.browseSearchMaxChars, error)) return std::nullopt;
    if (!readInt(v, "browse_search_max_words", 1, 32, &c.browseSearchMaxWords, error)) return std::nullopt;
    if (!readInt(v, "browse_search_max_word_chars", 1, 128, &c.browseSearchMaxWordChars, error)) return std::nullopt;
    if (!readInt(v, "browse_search_rate_per_user", 1, 100'000'000, &c.browseSearchRatePerUser, error)) return std::nullopt;
    if (!readInt(v, "browse_search_window", 1, 86400, &c.browseSearchWindowSeconds, error)) return std::nullopt;

    // Checked before the two keys, so a secret that is too short is reported as such and not as a
    // key that fails to verify. The size is counted in bytes of UTF-8.
    if (c.jwtSecret.size() < 32) {
        *error = QStringLiteral("configuration: jwt_secret must be at least 32 characters");
        return std::nullopt;
    }
    // Each key is held to its own role: if the two were swapped in the file, both would still
    // verify with the secret, and only the role tells them apart.
    if (!checkKey(c.anonKey, c.jwtSecret, "anon", "anon_key", error)) return std::nullopt;
    if (!checkKey(c.serviceRoleKey, c.jwtSecret, "service_role", "service_role_key", error)) return std::nullopt;
    return c;
}

// Carries the timeouts, keepalive and TLS settings of a connection. Host, port, database, user and
// password are not part of it, and a PgLink field not set here keeps its default. A new link
// setting has to be copied here as well as read in read(), or it has no effect on the link.
PgLink GatewayConfig::dbLink() const {
    PgLink link;
    link.deadlineMs = dbDeadlineMs;
    link.keepaliveIdle = dbKeepaliveIdleSeconds;
    link.keepaliveInterval = dbKeepaliveIntervalSeconds;
    link.keepaliveCount = dbKeepaliveCount;
    link.tcpUserTimeoutMs = dbTcpUserTimeoutMs;
    link.sslMode = dbSslMode;
    link.sslRootCert = dbSslRootCert;
    link.sslCert = dbSslCert;
    link.sslKey = dbSslKey;
    return link;
}

std::optional<GatewayConfig> GatewayConfig::fromValues(const QHash<QString, QString>& values, QString* error) {
    const SettingsValues v(values);
    // Has to come before unknown(), which names the keys that read() neither asked for nor
    // accepted. A new setting therefore needs its line in read(), or a file that uses it is
    // refused. As read() stops at its first error, an unknown key is reported only once the known
    // settings are all valid.
    auto config = read(v, error);
    if (!config) return std::nullopt;
    if (const QStringList unknown = v.unknown(); !unknown.isEmpty()) {
        *error = QStringLiteral("configuration: %1: not a setting of tivorn-backend (see docs/configuration.md)").arg(settings::describeUnknown(unknown));
        return std::nullopt;
    }
    return config;
}

std::optional<GatewayConfig> GatewayConfig::load(const QString& path, QString* error) {
    // Tested apart from the parsing, so that a wrong path and a file with malformed text give
    // different messages.
    if (!QFile::exists(path)) {
        *error = QStringLiteral("configuration file not found: %1").arg(path);
        return std::nullopt;
    }
    const auto values = envfile::load(path);
    if (!values) {
        *error = QStringLiteral("configuration file is not key=value text: %1").arg(path);
        return std::nullopt;
    }
    return fromValues(*values, error);
}

// The result is the error text: an empty optional means the file was written, the reverse of
// load() and fromValues(), where it means failure.
std::optional<QString> writeNewConfig(const QString& path, const QHash<QString, QString>& overrides) {
    QByteArray secretBytes(48, Qt::Uninitialized);
    // fillRange() counts in quint32, so the 48 bytes are 12 words; the size must stay a multiple
    // of 4 or the last bytes would be left uninitialized. Encoded, they make 64 characters, above
    // the 32 that read() demands.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(secretBytes.data()), secretBytes.size() / 4);
    const QByteArray secret = jwt::base64UrlEncode(secretBytes);

    QHash<QString, QString> values = overrides;
    // Inserted after the overrides, so these three replace any values given for them. They belong
    // together: the keys are signed with the encoded text of the secret, the same bytes read()
    // takes from the file, and would not verify with another one.
    values.insert("jwt_secret", QString::fromLatin1(secret));
    values.insert("anon_key", QString::fromLatin1(signKey("anon", secret)));
    values.insert("service_role_key", QString::fromLatin1(signKey("service_role", secret)));

    QStringList keys = values.keys();
    // QHash keeps no fixed order; sorting gives the same settings the same layout each time.
    keys.sort();
    QByteArray text = "# tivorn-backend configuration: holds secrets, keep it private and out of version control.\n";
    for (const QString& k : keys) text += k.toUtf8() + '=' + values.value(k).toUtf8() + '\n';

    // QSaveFile writes to a temporary file and puts it in place of `path` only in commit(), so a
    // failure leaves a file already there as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write %1").arg(path);
    // Narrowed to the owner before the text goes in, so the secrets are not in the file while
    // others could still open it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(text);
    // A failed write() is remembered by QSaveFile and makes commit() fail, so this one test covers
    // both steps.
    if (!file.commit()) return QStringLiteral("cannot write %1").arg(path);
    return std::nullopt;
}
