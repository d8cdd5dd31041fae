#pragma once
// A private, throwaway PostgreSQL cluster with the backend schema applied: the one
// database fixture of the backend tests. Each instance lives in its own temporary
// folder on its own loopback port, so test programs can run in parallel.

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class PgCluster final {
public:
    enum class Login {
        Superuser,      // owns the schema; row-level security does not apply
        Authenticator,  // the gateway's login: no rights until SET ROLE anon|authenticated|service_role
    };

    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // initdb, start on a free port and create the database; by default with bootstrap and
    // migrations applied (a copy of a template cluster the script makes once per schema).
    // On failure returns false and error() says why.
    bool start(bool withSchema = true);
    // A streaming replica of `primary` (running): a base backup of its cluster, started on a port
    // of its own; it replays what the primary commits until it is promoted ("select pg_promote()").
    // The same roles and passwords as the primary.
    bool startReplicaOf(const PgCluster &primary);
    bool applySchema();
    // Stops the server, closes the connections made by connect() and removes the folder.
    void stop();
    // Kills the server's postmaster outright (SIGKILL), as a crash would, and starts the cluster
    // again on the same port once its old backends have ended. The connections made by connect()
    // are broken by it. On failure returns false and error() says why.
    bool crashAndRestart();
    // Stops the server (its files stay), and starts it again on the port it had: a database that
    // cannot be reached meanwhile. On failure returns false and error() says why.
    bool stopServer();
    bool resumeServer();

    bool isRunning() const { return m_running; }
    QString error() const { return m_error; }
    QString directory() const { return m_dir; }

    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return m_port; }
    QString dbname() const { return QStringLiteral("tivorn"); }
    QString superuser() const { return QStringLiteral("postgres"); }
    QString superuserPassword() const { return m_superuserPassword; }
    QString authenticatorUser() const { return QStringLiteral("authenticator"); }
    QString authenticatorPassword() const { return m_authenticatorPassword; }

    // Opens a new QPSQL connection with a unique name; check isOpen(). The cluster
    // closes and removes it in stop(), so let every QSqlQuery on it end before then.
    QSqlDatabase connect(Login login = Login::Superuser);

    static QString scriptPath();

private:
    bool runScript(const QStringList &args, QString *out = nullptr);
    // Runs "pg-cluster `args`" with a new folder and this program's pid appended as the script
    // wants them (after the action and its own arguments), and takes the cluster it started.
    bool startWith(const QStringList &action, const QStringList &options);
    void removeConnections();

    QString m_dir;
    int m_port = 0;
    bool m_running = false;
    QString m_error;
    QString m_superuserPassword;
    QString m_authenticatorPassword;
    QStringList m_connections;
};
