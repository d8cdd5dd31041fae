// tivorn-worker: works the backend's generation job queue.
//
//   tivorn-worker [--config FILE]
//
// FILE (or TIVORN_WORKER_CONFIG) holds the provider settings under the application's own keys
// (OPENAI_API_KEY, OPENAI_BASE_URL, ELEVENLABS_API_KEY, ...) and may name the backend
// (SUPABASE_URL, SUPABASE_SERVICE_ROLE_KEY, DB_HOST, DB_PORT, DB_NAME, DB_USER, DB_PASSWORD) and
// the queue's timing (WORKER_POLL_MS, WORKER_LEASE_SECONDS, WORKER_MAX_CLAIMS);
// what it leaves out comes from the backend's configuration file (TIVORN_BACKEND_CONFIG, set by
// the gateway for the workers it starts; its "worker_config" key may name FILE) and the gateway's
// address (TIVORN_GATEWAY_URL).

#include "job_queue.h"
#include "job_runner.h"
#include "worker_loop.h"
#include "worker_settings.h"

#include "platform/pending_events.h"
#include "services/api_config.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString configPath = qEnvironmentVariable("TIVORN_WORKER_CONFIG");
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--config") && i + 1 < args.size()) {
            configPath = args[++i];
        } else {
            std::fprintf(stderr, "usage: tivorn-worker [--config FILE]\n");
            return 2;
        }
    }
    QString error;
    const auto settings = WorkerSettings::load(configPath, qEnvironmentVariable("TIVORN_BACKEND_CONFIG"),
                                               qEnvironmentVariable("TIVORN_GATEWAY_URL"), &error);
    if (!settings) {
        std::fprintf(stderr, "tivorn-worker: %s\n", qUtf8Printable(error));
        return 1;
    }
    ApiConfig::setValues(settings->values);
    PgConnection::setSessionTimeouts(settings->timeouts);
    PgConnection::setLink(settings->link);

    SupabaseClientOptions options;
    options.sessionStorage = std::make_shared<MemorySessionStorage>();
    options.autoRefreshToken = false;
    SupabaseClient client(settings->gatewayUrl, settings->serviceRoleKey, options);
    JobQueue queue(settings->database, settings->workerId, JobRunner::workedKinds(), settings->leasing);
    JobRunner runner(client, queue);
    // Tests of a worker paused past its lease stop it at a named point of a run.
    runner.setPausePoint(qEnvironmentVariable("TIVORN_WORKER_PAUSE_AT"));
    queue.setPausePoint(qEnvironmentVariable("TIVORN_WORKER_PAUSE_AT"));
    WorkerLoop loop(settings->database, queue, runner, settings->pollIntervalMs);

    // A stop request ends the running job as failed (its charge given back) before the process exits.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return 1;
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&loop, &notifier] {
        char c;
        [[maybe_unused]] const auto n = ::read(g_signalPipe[0], &c, 1);
        notifier.setEnabled(false);
        loop.stop();
    });
    QObject::connect(&loop, &WorkerLoop::stopped, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    loop.start();
    std::printf("tivorn-worker %s working the queue\n", qUtf8Printable(settings->workerId));
    std::fflush(stdout);
    const int status = app.exec();
    // What the loop left queued (the last job's context, which holds its provider clients) goes
    // now, while the objects above are still here, and not inside the application's teardown,
    // which deletes leftover events under its event-queue lock while Qt's network thread may
    // still post to that queue.
    async::deliverPending();
    return status;
}
