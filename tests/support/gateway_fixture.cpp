/*
 * Runs the backend as a child process over a PostgreSQL cluster and gives tests its address, keys
 * and database. start() brings up or checks the cluster, applies the SQL files, writes
 * gateway.conf in the temporary folder and hands over to launch(), which restartGateway() uses
 * again on the same file. m_config mirrors that file and supplies the key accessors. exec() and
 * value() go straight to the cluster, so they need it running but not the gateway.
 */
#include "gateway_fixture.h"

#include "owned_process.h"
#include "test_paths.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

// Only this constructor sets m_ownCluster; start() and stop() test it to decide whether the
// cluster is theirs to start and stop.
GatewayFixture::GatewayFixture(QString backendBinary)
    : m_binary(backendBinary.isEmpty() ? defaultBackendBinary() : std::move(backendBinary)),
      m_ownCluster(std::make_unique<PgCluster>()),
      m_cluster(m_ownCluster.get()) {}

GatewayFixture::GatewayFixture(PgCluster& sharedCluster, QString backendBinary)
    : m_binary(backendBinary.isEmpty() ? defaultBackendBinary() : std::move(backendBinary)), m_cluster(&sharedCluster) {}

// Copies only the binary path and the cluster pointer here. The configuration is read from the
// peer in start(), and dataDir() asks the peer on each call, so the peer must outlive this
// fixture.
GatewayFixture::GatewayFixture(GatewayFixture& peer) : m_binary(peer.m_binary), m_cluster(peer.m_cluster), m_peer(&peer) {}

GatewayFixture::~GatewayFixture() { stop(); }

QString GatewayFixture::defaultBackendBinary() {
    return QStringLiteral(TIVORN_BINARY_DIR "/backend/gateway/tivorn-backend");
}

bool GatewayFixture::fail(const QString& message) {
    m_error = message;
    return false;
}

bool GatewayFixture::start(const QStringList& sqlFiles, const QStringList& extraConfig) {
    m_error.clear();
    if (!m_dir.isValid()) return fail(QStringLiteral("cannot create a temporary folder"));
    if (!QFile::exists(m_binary)) return fail(QStringLiteral("tivorn-backend not found at %1").arg(m_binary));
    if (m_ownCluster && !m_cluster->start()) return fail(m_cluster->error());
    if (!m_cluster->isRunning()) return fail(QStringLiteral("the shared cluster is not running"));
    // A peer's cluster already has its SQL, so the list is empty there. Otherwise the files run in
    // the order given, each on a new connection, and the first failure ends start().
    for (const QString& path : m_peer ? QStringList() : sqlFiles) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot read %1").arg(path));
        QSqlDatabase db = m_cluster->connect();
        QSqlQuery query(db);
        if (!query.exec(QString::fromUtf8(file.readAll())))
            return fail(QStringLiteral("%1: %2").arg(path, query.lastError().text()));
    }

    const QString configPath = m_dir.filePath(QStringLiteral("gateway.conf"));
    if (m_peer) {
        // The peer's configuration as it is, the test's settings after it (later keys win).
        QFile file(configPath);
        if (!file.open(QIODevice::WriteOnly)) return fail(QStringLiteral("cannot write %1").arg(configPath));
        m_config = m_peer->m_config;
        // Splits at the first '=', so a value may contain more of them: "a=b=c" sets a to "b=c".
        // An entry with no '=' or an empty key is ignored.
        for (const QString& kv : extraConfig)
            if (const qsizetype eq = kv.indexOf('='); eq > 0) m_config.insert(kv.left(eq), kv.mid(eq + 1));
        // QHash iterates in no fixed order, so the overrides are merged before writing; each key
        // then appears once in the file and order does not matter.
        for (auto it = m_config.cbegin(); it != m_config.cend(); ++it) file.write((it.key() + '=' + it.value() + '\n').toUtf8());
        file.close();
        return launch();
    }
    // The program generates its own secrets; the database password is added afterwards.
    QProcess init;
    // Port 0 lets the system choose a free port; launch() learns the real address from the
    // gateway's first output.
    QStringList args{QStringLiteral("--init-config"), configPath, QStringLiteral("port=0"), QStringLiteral("host=127.0.0.1"),
                     QStringLiteral("db_host=") + m_cluster->host(), QStringLiteral("db_port=") + QString::number(m_cluster->port()),
                     QStringLiteral("db_name=") + m_cluster->dbname(), QStringLiteral("db_user=") + m_cluster->authenticatorUser(),
                     QStringLiteral("site_url=http://127.0.0.1:3000"), QStringLiteral("redirect_urls=tivorn://auth"),
                     QStringLiteral("data_dir=") + dataDir(), QStringLiteral("threads=4"),
                     // Suites sign up and sign in many accounts from one address and at once; the
                     // hostile suite turns confirmation and the limits back on through extraConfig.
                     QStringLiteral("email_confirmation=off"), QStringLiteral("auth_rate_per_address=1000000"),
                     QStringLiteral("auth_rate_per_email=1000000"), QStringLiteral("auth_failures_per_email=1000000"),
                     QStringLiteral("browse_search_rate_per_user=1000000")};
    args += extraConfig;  // later keys win
    init.start(m_binary, args);
    // Also covers a program that could not be started, as waitForFinished() then returns false.
    if (!init.waitForFinished(30'000) || init.exitStatus() != QProcess::NormalExit || init.exitCode() != 0)
        return fail(QStringLiteral("tivorn-backend --init-config failed: %1").arg(QString::fromUtf8(init.readAllStandardError())));
    {
        // The block closes the file, which flushes the password line to disk before the file is
        // read back below.
        QFile file(configPath);
        if (!file.open(QIODevice::Append)) return fail(QStringLiteral("cannot extend %1").arg(configPath));
        file.write("db_password=" + m_cluster->authenticatorPassword().toUtf8() + "\n");
    }
    {
        QFile file(configPath);
        if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot read %1").arg(configPath));
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            // Skips comments, blank lines and lines without a key. insert() replaces an earlier
            // value, so the last line with a key wins here as well.
            if (eq > 0 && !line.startsWith('#'))
                m_config.insert(QString::fromUtf8(line.left(eq)).trimmed(), QString::fromUtf8(line.mid(eq + 1)).trimmed());
        }
    }

    return launch();
}

bool GatewayFixture::launch() {
    const QString configPath = m_dir.filePath(QStringLiteral("gateway.conf"));
    // The gateway ends with the test program, even when that is killed.
    testsupport::endWithTestProgram(m_gateway);
    m_gateway.setProcessChannelMode(QProcess::SeparateChannels);
    // Its request log goes to a file, as where it is deployed: through a pipe, every line would
    // wake the test program, and a test that holds its event loop still would stall the gateway
    // once the pipe is full.
    const QString logPath = m_dir.filePath(QStringLiteral("gateway.log"));
    // Append keeps what earlier launches wrote, so after restartGateway() log() returns the output
    // of both runs.
    m_gateway.setStandardErrorFile(logPath, QIODevice::Append);
    m_gateway.start(m_binary, {configPath});
    QByteArray out;
    // Waits for the first full line, at most 150 times 200 ms, which is 30 seconds. Output is read
    // before the state is checked, so the last words of a process that has just ended still reach
    // the error message.
    for (int i = 0; i < 150 && !out.contains('\n'); ++i) {
        m_gateway.waitForReadyRead(200);
        out += m_gateway.readAllStandardOutput();
        if (m_gateway.state() == QProcess::NotRunning) break;
    }
    if (!out.startsWith("tivorn-backend listening on ")) {
        QFile log(logPath);
        return fail(QStringLiteral("tivorn-backend did not start: %1")
                        .arg(QString::fromUtf8(out + (log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray()))));
    }
    // The address is the text after the last space of the output. It is set at each launch, so
    // read url() again after restartGateway().
    m_url = QUrl(QString::fromUtf8(out.mid(out.lastIndexOf(' ') + 1).trimmed()));
    return true;
}

QByteArray GatewayFixture::log() const {
    QFile log(m_dir.filePath(QStringLiteral("gateway.log")));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// Each call has a connection of its own, closed when it is done: a test class makes many of them,
// and the cluster allows only so many at once.
QVariant GatewayFixture::value(const QString& sql, const QVariantList& values) {
    QSqlDatabase db = m_cluster->connect();
    QVariant result;
    {
        // The query lives in an inner block so that it is destroyed, and its result released,
        // before the connection is closed.
        QSqlQuery q(db);
        q.prepare(sql);
        for (const QVariant& v : values) q.addBindValue(v);
        if (q.exec() && q.next()) result = q.value(0);
    }
    db.close();
    return result;
}

// The gateway ends before the cluster, so it still has its database while it shuts down. It gets
// 10 seconds to finish after terminate() and is killed after that.
void GatewayFixture::stop() {
    if (m_gateway.state() != QProcess::NotRunning) {
        m_gateway.terminate();
        if (!m_gateway.waitForFinished(10'000)) {
            m_gateway.kill();
            m_gateway.waitForFinished(5'000);
        }
    }
    if (m_ownCluster) m_cluster->stop();
}

void GatewayFixture::killGateway() {
    if (m_gateway.state() == QProcess::NotRunning) return;
    m_gateway.kill();
    m_gateway.waitForFinished(10'000);
}

// Writes no configuration and applies no SQL: the gateway.conf from start() is still in the
// temporary folder, and the cluster has kept its data.
bool GatewayFixture::restartGateway() {
    m_error.clear();
    if (m_gateway.state() != QProcess::NotRunning) return fail(QStringLiteral("the gateway is still running"));
    return launch();
}

// Success leaves m_error as it was, so error() describes this call only when it returned false.
bool GatewayFixture::exec(const QString& sql, const QVariantList& values) {
    QSqlDatabase db = m_cluster->connect();
    bool ok = false;
    {
        QSqlQuery q(db);
        // A statement without values runs as it is: PostgreSQL prepares only queries and row
        // changes, not definitions (a function or trigger a test sets up).
        if (values.isEmpty()) {
            ok = q.exec(sql);
            if (!ok) m_error = q.lastError().text();
        } else if (!q.prepare(sql)) {
            m_error = q.lastError().text();
        } else {
            for (const QVariant& v : values) q.addBindValue(v);
            ok = q.exec();
            if (!ok) m_error = q.lastError().text();
        }
    }
    db.close();
    return ok;
}

bool GatewayFixture::setAppRole(const QString& email, const QString& role) {
    // The || operator merges top-level keys: {"a": 1} becomes {"a": 1, "role": "admin"}, and an
    // existing role is replaced. coalesce() is needed because NULL || anything is NULL. An e-mail
    // that matches no user still gives true, as an UPDATE of no rows succeeds.
    return exec(QStringLiteral("UPDATE auth.users SET raw_app_meta_data = coalesce(raw_app_meta_data, '{}'::jsonb) "
                               "|| jsonb_build_object('role', ?::text) WHERE email = ?"),
                {role, email});
}

QProcessEnvironment GatewayFixture::clientEnvironment() const {
    // Starts from the inherited environment, so that a child process still finds PATH and the
    // like.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TIVORN_GATEWAY_URL"), url().toString());
    env.insert(QStringLiteral("TIVORN_ANON_KEY"), anonKey());
    env.insert(QStringLiteral("TIVORN_SERVICE_ROLE_KEY"), serviceRoleKey());
    env.insert(QStringLiteral("TIVORN_JWT_SECRET"), jwtSecret());
    env.insert(QStringLiteral("TIVORN_DATA_DIR"), dataDir());
    return env;
}

// Reads the Linux /proc entry, where VmRSS is given in kB: a line with "2048 kB" returns 2097152.
// With no gateway running the process id is 0, which has no entry, so the result is -1.
qint64 GatewayFixture::residentBytes() const {
    QFile status(QStringLiteral("/proc/%1/status").arg(m_gateway.processId()));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

QUrl GatewayFixture::realtimeUrl() const {
    // A copy of the gateway's address, so host and port carry over while scheme, path and query
    // are replaced.
    QUrl url(m_url);
    url.setScheme(QStringLiteral("ws"));
    url.setPath(QStringLiteral("/realtime/v1/websocket"));
    url.setQuery(QStringLiteral("apikey=%1&vsn=2.0.0").arg(anonKey()));
    return url;
}
