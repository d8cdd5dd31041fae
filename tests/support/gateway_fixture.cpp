#include "gateway_fixture.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

#include <signal.h>
#include <sys/prctl.h>

GatewayFixture::GatewayFixture(QString backendBinary) : m_backendBinary(std::move(backendBinary)) {}

GatewayFixture::~GatewayFixture() { stop(); }

bool GatewayFixture::start() {
    if (!m_cluster.start()) {
        m_error = QStringLiteral("cluster: ") + m_cluster.error();
        return false;
    }
    // The program generates its own secrets; the database password is added to its file.
    const QString configPath = m_dir.filePath(QStringLiteral("gateway.conf"));
    QProcess init;
    init.start(m_backendBinary,
               {"--init-config", configPath, "port=0", "host=127.0.0.1", "db_host=" + m_cluster.host(),
                "db_port=" + QString::number(m_cluster.port()), "db_name=" + m_cluster.dbname(),
                "db_user=" + m_cluster.authenticatorUser(), "site_url=http://127.0.0.1:3000", "redirect_urls=tivorn://auth",
                "data_dir=" + m_dir.filePath(QStringLiteral("data")), "threads=4"});
    if (!init.waitForFinished(30000) || init.exitCode() != 0) {
        m_error = QStringLiteral("gateway --init-config failed: ") + QString::fromUtf8(init.readAllStandardError());
        return false;
    }
    {
        QFile f(configPath);
        if (!f.open(QIODevice::Append)) {
            m_error = QStringLiteral("cannot write ") + configPath;
            return false;
        }
        f.write("db_password=" + m_cluster.authenticatorPassword().toUtf8() + "\n");
    }
    {
        QFile f(configPath);
        if (!f.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("cannot read ") + configPath;
            return false;
        }
        for (const QByteArray& line : f.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0 && !line.startsWith('#'))
                m_config.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
    }

    // The gateway ends with the test program, even when that crashes.
    m_gateway.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_gateway.setProcessChannelMode(QProcess::SeparateChannels);
    m_gateway.start(m_backendBinary, {configPath});
    QByteArray out;
    for (int i = 0; i < 150 && !out.contains('\n'); ++i) {
        m_gateway.waitForReadyRead(200);
        out += m_gateway.readAllStandardOutput();
        if (m_gateway.state() == QProcess::NotRunning) break;
    }
    if (!out.startsWith("tivorn-backend listening on ")) {
        m_error = QStringLiteral("gateway did not start: ") + QString::fromUtf8(out + m_gateway.readAllStandardError());
        return false;
    }
    m_url = QString::fromUtf8(out.mid(out.lastIndexOf(' ') + 1).trimmed());
    return true;
}

void GatewayFixture::stop() {
    if (m_gateway.state() != QProcess::NotRunning) {
        m_gateway.terminate();
        if (!m_gateway.waitForFinished(10000)) {
            m_gateway.kill();
            m_gateway.waitForFinished(5000);
        }
    }
    m_cluster.stop();
}

bool GatewayFixture::exec(const QString& sql, const QVariantList& values) {
    QSqlDatabase db = m_cluster.connect();
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        m_error = q.lastError().text();
        return false;
    }
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) {
        m_error = q.lastError().text();
        return false;
    }
    return true;
}

bool GatewayFixture::setAppRole(const QString& email, const QString& role) {
    return exec(QStringLiteral("UPDATE auth.users SET raw_app_meta_data = coalesce(raw_app_meta_data, '{}'::jsonb) "
                               "|| jsonb_build_object('role', ?::text) WHERE email = ?"),
                {role, email});
}
