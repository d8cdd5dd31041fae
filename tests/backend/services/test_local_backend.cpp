// backend/scripts/local-backend as a user runs it: the first start creates the folder, writes the
// private configuration and the application's .env without printing a secret, and serves; the
// demo account signs in; the seeded backend settings let a queued job start the worker; a second
// start finds what the first one stored; stopping leaves nothing running. The same holds for a
// folder under one that only its owner may enter (root's home), which the database server, run
// as another user when root starts it, cannot reach. A database that stops is started again after
// a pause that grows while it does not start, and that is 1 s again once it runs. A gateway that
// dies is started again and the database runs on; the database server holds no provider key.

#include "models/backend_settings.h"
#include "platform/json.h"
#include "services/study_feed_plan.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

class TestLocalBackend final : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QNetworkAccessManager m_nam;
    int m_port = 0;
    QProcess m_first;
    QProcess m_second;
    QString m_folder;

    QString folder() const { return m_folder; }

    static int freePort() {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
        return probe.serverPort();
    }

    static void stopProcess(QProcess& p) {
        if (p.state() == QProcess::NotRunning) return;
        p.terminate();
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }

    QHash<QString, QString> readEnv(const QString& path) {
        QHash<QString, QString> values;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return values;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0 && !line.startsWith('#')) values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        return values;
    }

    // Starts the script and waits (bounded) until the gateway listens; returns everything printed.
    bool start(QProcess& p, QByteArray* output) {
        p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TIVORN_BUILD_DIR", TIVORN_TEST_BUILD_DIR);
        env.insert("TIVORN_BACKEND_PORT", QString::number(m_port));
        // A provider key in the environment reaches the worker's configuration and the application's.
        env.insert("OPENAI_API_KEY", "sk-local-backend-test");
        env.insert("ELEVENLABS_API_KEY", "el-local-backend-test");
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("bash"), {QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT), folder()});
        for (int i = 0; i < 600 && !output->contains("listening on"); ++i) {
            p.waitForReadyRead(200);
            *output += p.readAll();
            if (p.state() == QProcess::NotRunning) break;
        }
        return output->contains("listening on");
    }

    // The folder the first case made in a folder others may pass through (its cluster stays in it),
    // or a new one there when that case did not run.
    void useOwnFolder() {
        const QString parent = m_dir.filePath(QStringLiteral("open"));
        if (m_folder == parent + QStringLiteral("/backend")) return;
        QDir().mkpath(parent);
        QFile::setPermissions(parent, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                          QFileDevice::ExeOther);
        m_folder = parent + QStringLiteral("/backend");
        // A folder made before serves on the port its first start was given (a later start keeps it).
        const QUrl made(readEnv(m_folder + QStringLiteral("/.env")).value(QStringLiteral("SUPABASE_URL")));
        m_port = made.port() > 0 ? made.port() : freePort();
    }

    bool stop(QProcess& p, QByteArray* output) {
        p.terminate();
        const bool ended = p.waitForFinished(60000);
        *output += p.readAll();
        return ended;
    }

    std::pair<int, Json> request(const QByteArray& method, const QString& path, const QByteArray& key, const QByteArray& bearer,
                                 const Json& body = nullptr) {
        QNetworkRequest r{QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path))};
        r.setRawHeader("apikey", key);
        r.setRawHeader("Content-Type", "application/json");
        if (!bearer.isEmpty()) r.setRawHeader("Authorization", "Bearer " + bearer);
        r.setRawHeader("Prefer", "return=representation");
        QNetworkReply* reply = m_nam.sendCustomRequest(r, method, body.is_null() ? QByteArray() : json::dump(body));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // No answer at all: what the network said, for the failure message.
        const Json json = status == 0 ? Json(reply->errorString().toStdString()) : json::parse(reply->readAll());
        reply->deleteLater();
        return {status, json};
    }

    QByteArray signIn(const QHash<QString, QString>& env) {
        const auto [status, session] = request("POST", "/auth/v1/token?grant_type=password", env.value("SUPABASE_ANON_KEY").toUtf8(), {},
                                               Json{{"email", env.value("DEMO_EMAIL").toStdString()}, {"password", env.value("DEMO_PASSWORD").toStdString()}});
        if (status != 200) return {};
        return QByteArray::fromStdString(json::at(session, "access_token").get<std::string>());
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // Other users may pass through the test's folder; each case decides about its own below it.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                QFileDevice::ExeGroup | QFileDevice::ExeOther);
    }

    // Whatever happened, nothing keeps running: the script's own stop, then the database directly.
    // A cluster kept outside its folder (a link in the folder names it) goes with the folder.
    void cleanup() {
        stopProcess(m_first);
        stopProcess(m_second);
        const QFileInfo db(folder() + "/db");
        const QString cluster = db.isSymLink() ? db.symLinkTarget() : db.filePath();
        if (QDir(cluster + "/data").exists()) {
            const QString script = QFileInfo(QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT)).absolutePath() + "/pg-cluster";
            QProcess::execute(QStringLiteral("bash"), {script, QStringLiteral("stop"), cluster});
        }
        if (db.isSymLink()) {
            QDir(cluster).removeRecursively();
            QFile::remove(cluster + ".folder");
        }
    }

    void firstStartSecondStart_data() {
        QTest::addColumn<bool>("closedParent");
        QTest::addRow("in a folder others may pass through") << false;
        QTest::addRow("under a folder only its owner may enter") << true;
    }

    void firstStartSecondStart() {
        QFETCH(bool, closedParent);
        const QString parent = m_dir.filePath(closedParent ? QStringLiteral("closed") : QStringLiteral("open"));
        QVERIFY(QDir().mkpath(parent));
        QFile::setPermissions(parent, closedParent ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                   : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                         QFileDevice::ExeGroup | QFileDevice::ExeOther);
        m_folder = parent + QStringLiteral("/backend");
        m_port = freePort();
        QVERIFY(m_port > 0);

        QByteArray output;
        QProcess& first = m_first;
        QVERIFY2(start(first, &output), output.constData());

        const QHash<QString, QString> env = readEnv(folder() + "/.env");
        QCOMPARE(env.value("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:%1").arg(m_port));
        QVERIFY(!env.value("SUPABASE_ANON_KEY").isEmpty());
        QVERIFY(env.value("DEMO_EMAIL").contains('@'));
        QVERIFY(env.value("DEMO_PASSWORD").size() >= 16);
        const QHash<QString, QString> config = readEnv(folder() + "/backend.conf");
        for (const QString& file : {QStringLiteral("/.env"), QStringLiteral("/backend.conf"), QStringLiteral("/worker.env")})
            QCOMPARE(QFile(folder() + file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        QCOMPARE(readEnv(folder() + "/worker.env").value("OPENAI_API_KEY"), QStringLiteral("sk-local-backend-test"));
        // The application's own settings carry it too, for generating on this computer.
        QCOMPARE(env.value("OPENAI_API_KEY"), QStringLiteral("sk-local-backend-test"));
        QCOMPARE(config.value("worker_config"), folder() + "/worker.env");
        QVERIFY(config.value("worker_command").endsWith(QStringLiteral("tivorn-worker")));
        QVERIFY2(!output.contains("sk-local-backend-test"), "a provider key was printed");
        for (const QString& secret : {config.value("jwt_secret"), config.value("service_role_key"), config.value("db_password"),
                                      env.value("SUPABASE_ANON_KEY"), env.value("DEMO_PASSWORD")}) {
            QVERIFY(!secret.isEmpty());
            QVERIFY2(!output.contains(secret.toUtf8()), "a secret was printed");
        }

        const QByteArray anon = env.value("SUPABASE_ANON_KEY").toUtf8();
        const auto [decksStatus, decks] = request("GET", "/rest/v1/decks?select=id,category&visibility=eq.public", anon, {});
        QCOMPARE(decksStatus, 200);
        QVERIFY(decks.is_array() && decks.size() >= 4);
        bool languages = false, study = false;
        for (const Json& d : decks) {
            const std::string category = json::at(d, "category").get<std::string>();
            languages = languages || category.rfind("Languages > ", 0) == 0;
            study = study || category.rfind("Study > ", 0) == 0;
        }
        QVERIFY(languages && study);
        const auto [cardsStatus, cards] = request("GET", "/rest/v1/deck_cards?select=card_id&deck_id=eq.demo-es-greetings", anon, {});
        QCOMPARE(cardsStatus, 200);
        QVERIFY(cards.size() >= 5);

        const QByteArray token = signIn(env);
        QVERIFY(!token.isEmpty());
        // The application starts the worker when a job is queued, under the seeded settings.
        const auto [settingsStatus, settingsRows] =
            request("GET", "/rest/v1/app_settings?select=" + BackendSettings::selectList().remove(' ') + "&id=eq.1", anon, token);
        QCOMPARE(settingsStatus, 200);
        QVERIFY(settingsRows.is_array() && settingsRows.size() == 1);
        QVERIFY(studyfeed::shouldAutoStartWorker(BackendSettings::fromRow(settingsRows.at(0))));
        const QByteArray payload = QByteArray::fromBase64(token.split('.').value(1), QByteArray::Base64UrlEncoding);
        const Json sub = json::at(json::parse(payload), "sub");
        QVERIFY(sub.is_string());
        const auto [created, goal] =
            request("POST", "/rest/v1/user_goals", anon, token, Json{{"user_id", sub}, {"goal_text", "Kept across restarts"}});
        QCOMPARE(created, 201);
        Q_UNUSED(goal);
        QVERIFY(stop(first, &output));
        QVERIFY(output.contains("local-backend: stopped"));
        // Started by root, the server runs as another user: a closed folder gets the cluster beside
        // it, behind a link in the folder; anywhere else the cluster stays in the folder.
        const QFileInfo db(folder() + "/db");
        const bool moved = closedParent && geteuid() == 0;
        QCOMPARE(db.isSymLink(), moved);
        QVERIFY(QFileInfo::exists(db.canonicalFilePath() + "/data/PG_VERSION"));
        QCOMPARE(output.contains("the database lives in"), moved);

        QByteArray again;
        QProcess& second = m_second;
        QVERIFY2(start(second, &again), again.constData());
        QVERIFY(!again.contains("seeding"));
        QCOMPARE(readEnv(folder() + "/.env"), env);
        const QByteArray token2 = signIn(env);
        QVERIFY(!token2.isEmpty());
        const auto [status, goals] = request("GET", "/rest/v1/user_goals?select=goal_text", anon, token2);
        QCOMPARE(status, 200);
        QCOMPARE(json::dump(goals), QByteArray(R"([{"goal_text":"Kept across restarts"}])"));
        QVERIFY(stop(second, &again));
        QVERIFY(again.contains("local-backend: stopped"));
    }

    // The database stops and does not start (its configuration is broken) until it runs again,
    // started by local-backend or by hand while local-backend waits: the next stop is retried
    // after 1 s again, and said with its reason, not after the longer pause the first one grew to.
    void theBackOffStartsAgainOnceTheDatabaseRuns_data() {
        QTest::addColumn<bool>("byHand");
        QTest::addRow("started again by local-backend") << false;
        QTest::addRow("started by hand meanwhile") << true;
    }
    void theBackOffStartsAgainOnceTheDatabaseRuns() {
        QFETCH(bool, byHand);
        useOwnFolder();
        QByteArray output;
        QVERIFY2(start(m_first, &output), output.constData());
        const auto pull = [&] { output += m_first.readAll(); };
        const auto said = [&](const QByteArray& text, qsizetype from = 0) {
            pull();
            return output.mid(from).count(text);
        };
        const QString cluster = QFileInfo(folder() + "/db").canonicalFilePath();
        const auto postmaster = [&] {
            QFile pidFile(cluster + "/data/postmaster.pid");
            return pidFile.open(QIODevice::ReadOnly) ? pid_t(pidFile.readLine().trimmed().toLongLong()) : pid_t(0);
        };
        QFile settings(cluster + "/data/postgresql.auto.conf");
        QVERIFY(settings.open(QIODevice::ReadOnly));
        const QByteArray kept = settings.readAll();
        settings.close();
        const auto writeSettings = [&](const QByteArray& text) {
            QFile f(settings.fileName());
            return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
        };

        // The first outage: starts fail until the pause has grown past 1 s.
        QVERIFY(writeSettings(kept + "max_connections = 'not a number'\n"));
        QVERIFY(postmaster() > 1);
        QCOMPARE(::kill(postmaster(), SIGKILL), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(said("local-backend: starting the database again in 4 s") > 0, output.constData(), 60000);
        QVERIFY(writeSettings(kept));
        const qsizetype failures = said("local-backend: the database did not start");
        if (byHand) {
            // Its next start of its own then fails: the server runs already.
            QFile portFile(cluster + "/port");
            QVERIFY(portFile.open(QIODevice::ReadOnly));
            const QString options = QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 -c unix_socket_directories='%2' -c max_connections=60")
                                        .arg(QString::fromUtf8(portFile.readAll().trimmed()), cluster);
            QStringList args{QStringLiteral("/usr/lib/postgresql/15/bin/pg_ctl"), QStringLiteral("-D"), cluster + "/data", QStringLiteral("-l"),
                             cluster + "/server.log", QStringLiteral("-w"), QStringLiteral("-o"), options, QStringLiteral("start")};
            // Started by root, the server runs as "postgres", as local-backend starts it.
            if (geteuid() == 0) args = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + args;
            const QString program = geteuid() == 0 ? QStringLiteral("runuser") : args.takeFirst();
            QCOMPARE(QProcess::execute(program, args), 0);
            QTRY_VERIFY_WITH_TIMEOUT(said("local-backend: the database did not start") > failures || said("the database runs again") > 0, 60000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(said("local-backend: the database runs again") > 0, 60000);
        }
        // local-backend has seen it run.
        QTest::qWait(2500);

        const qsizetype mark = output.size();
        QVERIFY(postmaster() > 1);
        QCOMPARE(::kill(postmaster(), SIGKILL), 0);
        // The first line local-backend says of it, whole.
        const auto firstLine = [&]() -> QByteArray {
            pull();
            const qsizetype at = output.indexOf("local-backend: ", mark);
            const qsizetype end = at < 0 ? -1 : output.indexOf('\n', at);
            return end < 0 ? QByteArray() : output.mid(at, end - at);
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!firstLine().isEmpty(), output.mid(mark).constData(), 30000);
        QVERIFY2(firstLine().startsWith("local-backend: the database stopped: ") && firstLine().endsWith("; starting it again in 1 s"),
                 firstLine().constData());
        QTRY_VERIFY2_WITH_TIMEOUT(said("local-backend: the database runs again", mark) > 0, output.mid(mark).constData(), 60000);
        QVERIFY(stop(m_first, &output));
    }

    // The gateway killed or crashed while it serves: local-backend says how it ended and starts it
    // again within seconds, after 1 s each time it had answered; the database runs on untouched
    // (the same server process, the data written before). Stopping local-backend still stops both.
    void aGatewayThatDiesIsStartedAgainAndTheDatabaseRunsOn() {
        useOwnFolder();
        QByteArray output;
        QVERIFY2(start(m_first, &output), output.constData());
        const auto said = [&](const QByteArray& text, qsizetype from = 0) {
            output += m_first.readAll();
            return output.mid(from).count(text);
        };
        const QHash<QString, QString> env = readEnv(folder() + "/.env");
        const QByteArray anon = env.value("SUPABASE_ANON_KEY").toUtf8();
        // Signed in as soon as the gateway serves (a database just started may still be recovering).
        QByteArray answer;
        QByteArray token;
        const auto signedIn = [&] {
            const auto [status, session] =
                request("POST", "/auth/v1/token?grant_type=password", anon, {},
                        Json{{"email", env.value("DEMO_EMAIL").toStdString()}, {"password", env.value("DEMO_PASSWORD").toStdString()}});
            answer = QByteArray::number(status) + ' ' + json::dump(session);
            if (status == 200) token = QByteArray::fromStdString(json::at(session, "access_token").get<std::string>());
            return status == 200;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(signedIn(), (answer + "\n" + output).constData(), 30000);
        const QByteArray payload = QByteArray::fromBase64(token.split('.').value(1), QByteArray::Base64UrlEncoding);
        const Json sub = json::at(json::parse(payload), "sub");
        const QString goal = QStringLiteral("Written before the gateway died %1").arg(m_port);
        QCOMPARE(request("POST", "/rest/v1/user_goals", anon, token, Json{{"user_id", sub}, {"goal_text", goal.toStdString()}}).first, 201);

        const QString cluster = QFileInfo(folder() + "/db").canonicalFilePath();
        const auto postmaster = [&] {
            QFile pidFile(cluster + "/data/postmaster.pid");
            return pidFile.open(QIODevice::ReadOnly) ? pid_t(pidFile.readLine().trimmed().toLongLong()) : pid_t(0);
        };
        const auto gateway = [&]() -> pid_t {
            QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(m_first.processId()));
            if (!children.open(QIODevice::ReadOnly)) return 0;
            for (const QByteArray& pid : children.readAll().split(' ')) {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "tivorn-backend") return pid_t(pid.trimmed().toLongLong());
            }
            return 0;
        };
        const pid_t server = postmaster();
        QVERIFY(server > 1);
        const struct {
            int signal;
            QByteArray how;
        } deaths[] = {{SIGKILL, "killed by signal 9 (SIGKILL)"}, {SIGSEGV, "killed by signal 11 (SIGSEGV)"}};
        for (const auto& death : deaths) {
            const qsizetype mark = output.size();
            const pid_t old = gateway();
            QVERIFY(old > 0);
            QCOMPARE(::kill(old, death.signal), 0);
            const QByteArray line = "local-backend: the gateway (tivorn-backend) ended: " + death.how + "; starting it again in 1 s";
            QTRY_VERIFY2_WITH_TIMEOUT(said(line, mark) == 1, output.mid(mark).constData(), 30000);
            QTRY_VERIFY2_WITH_TIMEOUT(said("local-backend: the gateway runs again", mark) == 1, output.mid(mark).constData(), 30000);
            QVERIFY(gateway() > 0 && gateway() != old);
            QCOMPARE(postmaster(), server);
            QVERIFY(::kill(server, 0) == 0);
        }
        QVERIFY2(!output.contains("local-backend: stopped") && !output.contains("the database stopped"), output.constData());
        token = signIn(env);
        QVERIFY(!token.isEmpty());
        const auto [status, goals] = request("GET", "/rest/v1/user_goals?select=goal_text", anon, token);
        QCOMPARE(status, 200);
        QVERIFY2(json::dump(goals).contains(goal.toUtf8()), json::dump(goals).constData());

        QVERIFY(stop(m_first, &output));
        QVERIFY(output.contains("local-backend: stopped"));
        QVERIFY(!QFileInfo::exists(cluster + "/data/postmaster.pid"));
    }

    // The database server, however started, runs without the caller's environment: the provider
    // keys of whoever started it are not in its processes' environment (which its user may read).
    void theDatabaseServerHoldsNoProviderKey_data() {
        QTest::addColumn<bool>("byLocalBackend");
        QTest::addRow("local-backend") << true;
        QTest::addRow("pg-cluster") << false;
    }
    void theDatabaseServerHoldsNoProviderKey() {
        QFETCH(bool, byLocalBackend);
        QString cluster;
        QTemporaryDir own;
        const QString script = QFileInfo(QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT)).absolutePath() + "/pg-cluster";
        if (byLocalBackend) {
            useOwnFolder();
            QByteArray output;
            QVERIFY2(start(m_first, &output), output.constData());
            cluster = QFileInfo(folder() + "/db").canonicalFilePath();
        } else {
            // A folder the server's user may reach when root starts it.
            QVERIFY(own.isValid());
            QFile::setPermissions(own.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                  QFileDevice::ExeOther);
            cluster = own.filePath(QStringLiteral("cluster"));
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("OPENAI_API_KEY", "sk-local-backend-test");
            env.insert("ELEVENLABS_API_KEY", "el-local-backend-test");
            p.setProcessEnvironment(env);
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(QStringLiteral("bash"), {script, QStringLiteral("start"), cluster});
            QVERIFY(p.waitForFinished(120000));
            QVERIFY2(p.exitCode() == 0, p.readAll().constData());
        }
        QFile pidFile(cluster + "/data/postmaster.pid");
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const QByteArray server = pidFile.readLine().trimmed();
        QFile environ(QStringLiteral("/proc/%1/environ").arg(QString::fromLatin1(server)));
        QVERIFY(environ.open(QIODevice::ReadOnly));
        const QByteArray values = environ.readAll();
        if (!byLocalBackend) QProcess::execute(QStringLiteral("bash"), {script, QStringLiteral("stop"), cluster});
        // What the server needs is there.
        QVERIFY2(values.contains("PATH="), values.constData());
        for (const QByteArray& secret : {QByteArray("OPENAI_API_KEY"), QByteArray("ELEVENLABS_API_KEY"), QByteArray("sk-local-backend-test"),
                                         QByteArray("el-local-backend-test")})
            QVERIFY2(!values.contains(secret), values.constData());
    }

    // A folder made before its database recorded its migrations: the list the folder kept
    // (.migrations-applied) becomes the database's record at the next start, and only what it
    // lacks is applied; the folder's list is then the record's copy.
    void aFoldersListOfMigrationsIsCarriedIntoTheDatabase() {
        useOwnFolder();
        QByteArray output;
        QVERIFY2(start(m_first, &output), output.constData());
        // As a folder of an earlier build: no record in the database, the list in the folder.
        const QString cluster = QFileInfo(folder() + "/db").canonicalFilePath();
        QFile password(cluster + "/superuser.password"), port(cluster + "/port");
        QVERIFY(password.open(QIODevice::ReadOnly) && port.open(QIODevice::ReadOnly));
        QProcess psql;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PGPASSWORD"), QString::fromUtf8(password.readAll().trimmed()));
        psql.setProcessEnvironment(env);
        psql.setProcessChannelMode(QProcess::MergedChannels);
        psql.start(QStringLiteral("/usr/lib/postgresql/15/bin/psql"),
                   {QStringLiteral("-X"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("-p"), QString::fromUtf8(port.readAll().trimmed()), QStringLiteral("-U"), QStringLiteral("postgres"),
                    QStringLiteral("-d"), QStringLiteral("tivorn"), QStringLiteral("-c"), QStringLiteral("drop schema backend_schema cascade")});
        QVERIFY(psql.waitForFinished(60000));
        QVERIFY2(psql.exitCode() == 0, psql.readAll().constData());
        QVERIFY(stop(m_first, &output));
        QStringList built = QDir(QFileInfo(QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT)).absolutePath() + QStringLiteral("/../schema/migrations"))
                                .entryList({QStringLiteral("*.sql")}, QDir::Files);
        built.sort();
        QVERIFY(built.size() > 2);
        QFile list(folder() + "/.migrations-applied");
        QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        list.write(built.mid(0, built.size() - 1).join('\n').toUtf8() + '\n');
        list.close();

        QByteArray again;
        QVERIFY2(start(m_second, &again), again.constData());
        QVERIFY2(again.contains("recording the migrations the database holds"), again.constData());
        QVERIFY2(again.contains("applying the new migration " + built.last().toUtf8()), again.constData());
        QCOMPARE(again.count("applying the new migration"), 1);
        QVERIFY(list.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(list.readAll()).split('\n', Qt::SkipEmptyParts), built);
        QVERIFY(stop(m_second, &again));
    }

    // A folder retired while it serves (a replica of its database was promoted): its database is
    // stopped and stays so, its local-backend stops, and a later start refuses until the mark goes.
    void aRetiredFolderIsNotServedAgain() {
        useOwnFolder();
        QByteArray output;
        QVERIFY2(start(m_first, &output), output.constData());
        QProcess retire;
        retire.setProcessChannelMode(QProcess::MergedChannels);
        retire.start(QStringLiteral("bash"), {QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT), QStringLiteral("retire"), folder()});
        QVERIFY(retire.waitForFinished(60000));
        const QByteArray retired = retire.readAll();
        QVERIFY2(retire.exitCode() == 0 && retired.contains("retired"), retired.constData());
        QVERIFY(m_first.waitForFinished(30000));
        output += m_first.readAll();
        QVERIFY2(output.contains("was retired") && !output.contains("starting it again"), output.constData());
        const QString cluster = QFileInfo(folder() + "/db").canonicalFilePath();
        QVERIFY(!QFileInfo::exists(cluster + "/data/postmaster.pid"));

        QByteArray again;
        QVERIFY(!start(m_second, &again));
        QVERIFY2(again.contains("was retired") && again.contains(".retired"), again.constData());
        QVERIFY(!QFileInfo::exists(cluster + "/data/postmaster.pid"));
        QVERIFY(QFile::remove(folder() + "/.retired"));
        QVERIFY2(start(m_second, &again), again.constData());
        QVERIFY(stop(m_second, &again));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestLocalBackend)
#include "test_local_backend.moc"
