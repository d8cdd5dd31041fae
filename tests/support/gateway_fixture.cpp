#include "gateway_fixture.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

#include <signal.h>
#include <sys/prctl.h>

GatewayFixture::GatewayFixture(QString backendBinary, QHash<QString, QString> settings)
    : m_binary(std::move(backendBinary)), m_settings(std::move(settings)) {}

GatewayFixture::~GatewayFixture() { stop(); }

bool GatewayFixture::start() {
    if (!m_cluster.start()) {
        m_error = QStringLiteral("cluster: ") + m_cluster.error();
        return false;
    }
    const QString configPath = m_dir.filePath(QStringLiteral("gateway.conf"));
    QStringList args{QStringLiteral("--init-config"), configPath, QStringLiteral("port=0"), QStringLiteral("host=127.0.0.1"),
                     QStringLiteral("db_host=") + m_cluster.host(), QStringLiteral("db_port=") + QString::number(m_cluster.port()),
                     QStringLiteral("db_name=") + m_cluster.dbname(), QStringLiteral("db_user=") + m_cluster.authenticatorUser(),
                     QStringLiteral("site_url=http://127.0.0.1:3000"), QStringLiteral("redirect_urls=tivorn://auth"),
                     QStringLiteral("data_dir=") + m_dir.filePath(QStringLiteral("data")), QStringLiteral("threads=4")};
    for (auto it = m_settings.cbegin(); it != m_settings.cend(); ++it) args << it.key() + QLatin1Char('=') + it.value();
    QProcess init;
    init.start(m_binary, args);
    if (!init.waitForFinished(30000) || init.exitCode() != 0) {
        m_error = QStringLiteral("--init-config failed: ") + QString::fromUtf8(init.readAllStandardError());
        return false;
    }
    {
        QFile f(configPath);
        if (!f.open(QIODevice::Append)) {
            m_error = QStringLiteral("cannot append to the gateway configuration");
            return false;
        }
        f.write("db_password=" + m_cluster.authenticatorPassword().toUtf8() + "\n");
    }
    {
        QFile f(configPath);
        f.open(QIODevice::ReadOnly);
        for (const QByteArray& line : f.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0 && !line.startsWith('#')) m_config.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
    }

    // The server ends with the test program, even when the program crashes.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(m_binary, {configPath});
    QByteArray out;
    for (int i = 0; i < 150 && !out.contains('\n'); ++i) {
        m_process.waitForReadyRead(200);
        out += m_process.readAllStandardOutput();
        if (m_process.state() == QProcess::NotRunning) break;
    }
    if (!out.startsWith("tivorn-backend listening on ")) {
        m_error = QStringLiteral("gateway did not start: ") + QString::fromUtf8(out + m_process.readAllStandardError());
        return false;
    }
    m_url = QString::fromUtf8(out.mid(out.lastIndexOf(' ') + 1).trimmed());
    return true;
}

void GatewayFixture::stop() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    m_cluster.stop();
}

QString GatewayFixture::exec(const QString& sql, const QVariantList& binds) {
    QSqlDatabase db = m_cluster.connect();
    if (!db.isOpen()) return QStringLiteral("no database connection");
    QSqlQuery q(db);
    if (!q.prepare(sql)) return q.lastError().text();
    for (const QVariant& v : binds) q.addBindValue(v);
    if (!q.exec()) return q.lastError().text();
    return {};
}
