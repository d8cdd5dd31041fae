// A key the gateway's or the worker's settings file does not know stops the start, naming it: a
// misspelt setting (a TLS mode, a time-out) is never ignored without a word. The keys earlier
// builds wrote into either file, and the application's own settings, stay known.

#include "gateway_config.h"
#include "worker_settings.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

namespace {

QString program(const char* path) { return QStringLiteral(TIVORN_TEST_BUILD_DIR) + QLatin1String(path); }

bool writeLines(const QString& path, const QStringList& lines, bool append = false) {
    QFile file(path);
    if (!file.open(append ? QIODevice::Append : QIODevice::WriteOnly)) return false;
    file.write(lines.join('\n').toUtf8() + '\n');
    return true;
}

// Runs `command` to its end; its exit code and what it wrote to its error output.
std::pair<int, QByteArray> runProgram(const QString& command, const QStringList& args) {
    QProcess p;
    p.start(command, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {-1, "did not end"};
    }
    return {p.exitCode(), p.readAllStandardError() + p.readAllStandardOutput()};
}

// What every build of local-backend wrote into the gateway's file, and the application's settings.
const QStringList kWrittenBefore{"host=127.0.0.1",
                                 "port=54321",
                                 "db_host=127.0.0.1",
                                 "db_port=5432",
                                 "db_name=tivorn",
                                 "db_user=authenticator",
                                 "db_password=secret",
                                 "data_dir=/tmp/tivorn-settings-keys",
                                 "site_url=http://127.0.0.1:3000",
                                 "redirect_urls=tivorn://auth",
                                 "worker_config=/tmp/tivorn-settings-keys/worker.env",
                                 "worker_command=/bin/true",
                                 "FREE_SIGNUP_BALANCE_USD=5",
                                 "OPENAI_TEXT_INPUT_PER_MILLION=0.15"};

}  // namespace

class TestSettingsKeys final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_files = 0;

    // A gateway file with fresh secrets and `lines` after them.
    QString gatewayFile(const QString& name, const QStringList& lines) {
        const QString path = m_dir.filePath(name);
        const auto [code, said] = runProgram(program("/backend/gateway/tivorn-backend"), {QStringLiteral("--init-config"), path});
        if (code != 0 || !writeLines(path, lines, true)) return {};
        return path;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void theGatewayNamesAKeyItDoesNotKnow_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("named");  // empty: known
        QTest::newRow("a misspelt TLS mode") << "db_sslmod=verify-full" << "db_sslmod";
        QTest::newRow("a key of another program") << "WORKER_POLL_MS=500" << "WORKER_POLL_MS";
        QTest::newRow("an application setting misspelt") << "FREE_SIGNUP_BALANCE_UDS=5" << "FREE_SIGNUP_BALANCE_UDS";
        QTest::newRow("the keys earlier builds wrote") << "" << "";
    }
    // Refused by the program itself, before it reaches for its database (none runs here).
    void theGatewayNamesAKeyItDoesNotKnow() {
        QFETCH(QString, line);
        QFETCH(QString, named);
        const QString path = gatewayFile(QStringLiteral("gateway-%1.conf").arg(++m_files),
                                         kWrittenBefore + (line.isEmpty() ? QStringList() : QStringList{line}));
        QVERIFY(!path.isEmpty());
        if (named.isEmpty()) {
            QString error;
            QVERIFY2(GatewayConfig::load(path, &error), qPrintable(error));
            return;
        }
        const auto [code, said] = runProgram(program("/backend/gateway/tivorn-backend"), {path});
        QCOMPARE(code, 1);
        QVERIFY2(said.contains("unknown key \"" + named.toUtf8() + "\""), said.constData());
        QVERIFY2(!said.contains("listening"), said.constData());
    }

    void theWorkerNamesAKeyItDoesNotKnow_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("named");  // empty: known
        QTest::newRow("a misspelt database key") << "DB_HOTS=10.0.0.7" << "DB_HOTS";
        QTest::newRow("a gateway key") << "statement_timeout=9000" << "statement_timeout";
        QTest::newRow("a provider key local-backend copied") << "OPENAI_ORGANIZATION=org-1" << "";
        QTest::newRow("an application setting") << "GENERATOR_AUDIO_DEFAULT=false" << "";
        QTest::newRow("the worker's own") << "WORKER_LEASE_SECONDS=60" << "";
    }
    void theWorkerNamesAKeyItDoesNotKnow() {
        QFETCH(QString, line);
        QFETCH(QString, named);
        const QString path = m_dir.filePath(QStringLiteral("worker-%1.env").arg(++m_files));
        QVERIFY(writeLines(path, {"SUPABASE_URL=http://127.0.0.1:9", "SUPABASE_SERVICE_ROLE_KEY=service-key", "DB_HOST=127.0.0.1",
                                  "DB_NAME=tivorn", "DB_USER=authenticator", "OPENAI_API_KEY=sk-test", line}));
        if (named.isEmpty()) {
            QString error;
            QVERIFY2(WorkerSettings::load(path, QString(), QString(), &error), qPrintable(error));
            return;
        }
        const auto [code, said] = runProgram(program("/backend/worker/tivorn-worker"), {QStringLiteral("--config"), path});
        QCOMPARE(code, 1);
        QVERIFY2(said.contains("unknown key \"" + named.toUtf8() + "\""), said.constData());
        QVERIFY2(!said.contains("working the queue"), said.constData());
    }
};

TIVORN_TEST_GUILESS_MAIN(TestSettingsKeys)
#include "test_settings_keys.moc"
