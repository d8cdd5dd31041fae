/*
 * Drives the pg-cluster script to create, interrupt and remove a temporary PostgreSQL server, and
 * opens Qt SQL connections to it. start and startReplicaOf both go through startWith, which makes
 * the folder, runs the script, and takes the port from its output and the passwords from files in
 * the folder. That folder's path identifies the cluster in later script calls until stop clears
 * it. m_running stays true while stopServer has the server down, which is what lets resumeServer
 * go ahead.
 */
#include "pg_cluster.h"

#include "test_paths.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// Gives an empty string when the file cannot be opened; startWith counts an empty superuser
// password as a failed start.
QString readSecret(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

// Shared by all clusters of the program, because Qt's connection names are process-wide and adding
// a name again replaces the older connection.
QAtomicInt g_connectionCounter;

}  // namespace

PgCluster::PgCluster() = default;

PgCluster::~PgCluster()
{
    // Has nothing left to do after an explicit stop(), which empties the connection list and the
    // folder name.
    stop();
}

QString PgCluster::scriptPath()
{
    return QStringLiteral(TIVORN_SOURCE_DIR "/backend/scripts/pg-cluster");
}

bool PgCluster::runScript(const QStringList &args, QString *out)
{
    QProcess p;
    p.start(scriptPath(), args);
    if (!p.waitForStarted(30'000)) {
        m_error = QStringLiteral("cannot run %1: %2").arg(scriptPath(), p.errorString());
        return false;
    }
    if (!p.waitForFinished(300'000)) {
        // Waiting after the kill lets the process end before its QProcess is destroyed.
        p.kill();
        p.waitForFinished();
        m_error = QStringLiteral("pg-cluster %1 did not finish").arg(args.value(0));
        return false;
    }
    if (out)
        *out = QString::fromUtf8(p.readAllStandardOutput());
    // The exit code means something only after a normal exit, so a crashed script is caught by the
    // status.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QStringLiteral("pg-cluster %1 failed: %2")
                      .arg(args.value(0), QString::fromUtf8(p.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

bool PgCluster::start(bool withSchema)
{
    // With the schema, the script copies a template cluster made once per schema.
    return startWith({QStringLiteral("start")}, withSchema ? QStringList{QStringLiteral("--schema")} : QStringList{});
}

bool PgCluster::startReplicaOf(const PgCluster &primary)
{
    if (!primary.m_running) {
        m_error = QStringLiteral("the primary does not run");
        return false;
    }
    return startWith({QStringLiteral("replica"), primary.m_dir}, {});
}

bool PgCluster::startWith(const QStringList &action, const QStringList &options)
{
    // A second start keeps the running cluster, whatever action or options it asks for.
    if (m_running)
        return true;
    m_error.clear();
    // The server runs as "postgres" when we are root, so the folder must be somewhere
    // that user can reach; a root-only TMPDIR would not do.
    const QString base = geteuid() == 0 ? QStringLiteral("/tmp") : QDir::tempPath();
    QTemporaryDir tmp(base + QStringLiteral("/tivorn-pg-XXXXXX"));
    if (!tmp.isValid()) {
        m_error = QStringLiteral("cannot create a temporary folder: %1").arg(tmp.errorString());
        return false;
    }
    // The server outlives this local object, which would otherwise delete the folder on return.
    // Removal is now up to stop(), and m_dir is set before the script runs so that a failed start
    // is cleaned up too.
    tmp.setAutoRemove(false);
    m_dir = tmp.path();

    // A start with schema passes: start, the folder, --watch, this pid, --schema.
    const QStringList args = action + QStringList{m_dir, QStringLiteral("--watch"), QString::number(getpid())} + options;
    QString env;
    if (!runScript(args, &env)) {
        stop();
        return false;
    }
    // "PGPORT=" has seven characters, so "PGPORT=54321" gives 54321; text that is no number gives
    // 0 and fails the check below.
    for (const QString &line : env.split(u'\n')) {
        if (line.startsWith(QLatin1String("PGPORT=")))
            m_port = line.mid(7).toInt();
    }
    m_superuserPassword = readSecret(m_dir + QStringLiteral("/superuser.password"));
    m_authenticatorPassword = readSecret(m_dir + QStringLiteral("/authenticator.password"));
    m_running = m_port > 0 && !m_superuserPassword.isEmpty();
    if (!m_running) {
        m_error = QStringLiteral("pg-cluster %1 gave no port or password").arg(action.value(0));
        stop();
        return false;
    }
    return true;
}

bool PgCluster::applySchema()
{
    return runScript({QStringLiteral("apply"), m_dir});
}

bool PgCluster::crashAndRestart()
{
    if (!m_running)
        return false;
    return runScript({QStringLiteral("crash-restart"), m_dir});
}

bool PgCluster::stopServer()
{
    if (!m_running)
        return false;
    return runScript({QStringLiteral("stop"), m_dir});
}

bool PgCluster::resumeServer()
{
    if (!m_running)
        return false;
    return runScript({QStringLiteral("resume"), m_dir});
}

QSqlDatabase PgCluster::connect(Login login)
{
    const QString name = QStringLiteral("pgcluster-%1-%2").arg(m_port).arg(g_connectionCounter.fetchAndAddOrdered(1));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    // Recorded before opening, so that a connection that fails to open is removed as well.
    m_connections << name;
    db.setHostName(host());
    db.setPort(m_port);
    db.setDatabaseName(dbname());
    if (login == Login::Superuser) {
        db.setUserName(superuser());
        db.setPassword(m_superuserPassword);
    } else {
        db.setUserName(authenticatorUser());
        db.setPassword(m_authenticatorPassword);
    }
    db.open();
    return db;
}

void PgCluster::removeConnections()
{
    for (const QString &name : std::as_const(m_connections)) {
        {
            // The inner scope ends this handle before removeDatabase, which warns of a connection
            // still in use while one exists; `false` keeps a closed connection from being opened
            // here.
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (db.isOpen())
                db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    m_connections.clear();
}

void PgCluster::stop()
{
    removeConnections();
    if (m_dir.isEmpty())
        return;
    // A failing stop script would overwrite m_error, hiding why the start failed when startWith
    // calls this to clean up.
    QString ignored = m_error;
    runScript({QStringLiteral("stop"), m_dir});
    m_error = ignored;
    QDir(m_dir).removeRecursively();
    m_dir.clear();
    m_port = 0;
    m_running = false;
}
