#pragma once
// A generation worker (tivorn-worker) started beside a test against the gateway fixture: its
// configuration file written from the test's lines and the backend's login, the process ended
// with the test program.

#include "platform/json_fwd.h"

#include <QByteArray>
#include <QColor>
#include <QSize>
#include <QString>
#include <QStringList>

class GatewayFixture;
class QProcess;

namespace testsupport {

// The lines that point a worker at the fixture's gateway and database (service-role key and the
// authenticator's login).
QStringList workerBackendLines(GatewayFixture& backend);

// Writes `lines` and the backend's lines to `configPath` and starts the worker `program` on it,
// its output forwarded; false (with a warning) when the file cannot be written or the process not
// started.
bool startWorker(QProcess& process, const QString& program, const QString& configPath, const QStringList& lines,
                 GatewayFixture& backend);

// Asks the worker to stop and waits for it (killed when it does not stop).
void stopWorker(QProcess& process);

// The request of a new Spanish deck (answers in English) of `cards` cards with pictures and
// without audio, in one token batch, as the application queues it.
Json spanishPictureDeckJob(const QString& topic, int cards);

// A PNG of one colour (8×8 unless said), for the providers' and the cards' pictures.
QByteArray solidPng(QColor color, QSize size = QSize(8, 8));

}  // namespace testsupport
