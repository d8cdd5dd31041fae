/*
 * Gives tests a worker process to run against the gateway fixture, with a job request and plain
 * pictures to feed it. startWorker joins the caller's lines with those workerBackendLines reads
 * from the fixture, writes them to a file and passes its path as --config. stopWorker later ends
 * the same QProcess.
 */
#include "worker_process.h"

#include "gateway_fixture.h"
#include "owned_process.h"
#include "pg_cluster.h"

#include "models/deck_request.h"
#include "platform/json.h"
#include "services/generation_job_service.h"
#include "services/open_ai_cost_estimator.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QProcess>

namespace testsupport {

Json spanishPictureDeckJob(const QString& topic, int cards) {
    DeckRequest asked;
    asked.topic = topic;
    asked.language = QStringLiteral("Spanish");
    asked.answerLanguage = QStringLiteral("English");
    asked.cardCount = cards;
    asked.generateText = true;
    asked.generateImages = true;
    asked.generateAudio = false;
    asked.batchImageMode = false;
    OpenAiCostEstimate estimate;
    // Set by hand, as no estimator runs here; the other fields of the estimate keep their
    // defaults.
    estimate.tokenBatches = 1;
    return jobrequest::deckGeneration(asked, estimate);
}

QStringList workerBackendLines(GatewayFixture& backend) {
    return {QStringLiteral("SUPABASE_URL=") + backend.url().toString(),
            QStringLiteral("SUPABASE_SERVICE_ROLE_KEY=") + backend.serviceRoleKey(),
            QStringLiteral("DB_HOST=") + backend.config(QStringLiteral("db_host")),
            QStringLiteral("DB_PORT=") + backend.config(QStringLiteral("db_port")),
            QStringLiteral("DB_NAME=") + backend.config(QStringLiteral("db_name")),
            QStringLiteral("DB_USER=") + backend.config(QStringLiteral("db_user")),
            QStringLiteral("DB_PASSWORD=") + backend.cluster().authenticatorPassword()};
}

bool startWorker(QProcess& process, const QString& program, const QString& configPath, const QStringList& lines,
                 GatewayFixture& backend) {
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning("cannot write %s", qPrintable(configPath));
        return false;
    }
    // The caller's lines come first, and the last line ends with a newline too. Closing the file
    // writes out its buffer before the worker starts and reads it.
    file.write((lines + workerBackendLines(backend)).join('\n').toUtf8() + '\n');
    file.close();
    // The channel mode takes effect at the next start(), so it is set before it.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    endWithTestProgram(process);
    process.start(program, {QStringLiteral("--config"), configPath});
    if (process.waitForStarted()) return true;
    qWarning("cannot start the worker: %s", qPrintable(process.errorString()));
    return false;
}

void stopWorker(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    // The worker has ten seconds to end by itself before it is killed. The wait after that
    // collects a killed process and returns at once when it has already finished.
    if (!process.waitForFinished(10000)) process.kill();
    process.waitForFinished(5000);
}

QByteArray solidPng(QColor color, QSize size) {
    // This format has no alpha channel, so the picture is opaque whatever the colour's alpha.
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace testsupport
