/*
 * Queues file work on a pool of one thread, which is what keeps it in call order. A write waits as
 * a Batch that Shared.waiting points to; a newer write of the same path joins that batch instead
 * of queuing another. Tasks hold Shared themselves and record in failed how the latest write went,
 * which rewriteIfFailed reads. writeNow and rewriteIfFailed write on the calling thread after the
 * queue has emptied, so no other thread may queue work meanwhile.
 */
#include "platform/file_writer.h"

#include "platform/files.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QPromise>

#include <vector>

// One queued file write: the newest encoder given for the path, and a promise for every write()
// call it answers.
struct SerialFileWriter::Batch {
    QString path;
    std::function<QByteArray()> encode;
    std::vector<std::shared_ptr<QPromise<QString>>> waiters;
};

struct SerialFileWriter::Shared {
    // Guards waiting and, until its task takes them, the encoder and waiters of the batch it
    // points to.
    QMutex mutex;
    // The write queued but not started, which a newer write of the same file may replace.
    std::shared_ptr<Batch> waiting;
    std::atomic<bool> failed{false};
    KeepFlag keep = std::make_shared<std::atomic<bool>>(false);
    bool spare = false;
};

SerialFileWriter::SerialFileWriter() : m_shared(std::make_shared<Shared>()) { m_pool.setMaxThreadCount(1); }

SerialFileWriter::SerialFileWriter(WithSpare) : SerialFileWriter() { m_shared->spare = true; }

SerialFileWriter::~SerialFileWriter() { m_pool.waitForDone(); }

QString SerialFileWriter::keptFileReason() {
    return QStringLiteral("the existing file could not be read and is kept as it is");
}

QString SerialFileWriter::writeFile(Shared& shared, const QString& path, const QByteArray& bytes) {
    if (shared.keep->load()) return keptFileReason();
    const QString error = shared.spare ? files::writeAtomicWithSpare(path, bytes) : files::writeAtomic(path, bytes);
    shared.failed.store(!error.isEmpty());
    return error;
}

void SerialFileWriter::closeWaitingWrite() {
    // Work queued after a waiting write must not see a newer write jump ahead of it.
    QMutexLocker lock(&m_shared->mutex);
    m_shared->waiting.reset();
}

QFuture<QString> SerialFileWriter::write(const QString& path, std::function<QByteArray()> encode) {
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    QFuture<QString> future = promise->future();
    QMutexLocker lock(&m_shared->mutex);
    if (m_shared->waiting && m_shared->waiting->path == path) {
        m_shared->waiting->encode = std::move(encode);
        m_shared->waiting->waiters.push_back(std::move(promise));
        return future;
    }
    auto batch = std::make_shared<Batch>();
    batch->path = path;
    batch->encode = std::move(encode);
    batch->waiters.push_back(std::move(promise));
    // An older batch for another path loses its place here but still runs, since its task holds
    // it; for writes of A, B and A in turn, the second A is queued after B rather than merged into
    // the first.
    m_shared->waiting = batch;
    lock.unlock();
    m_pool.start([shared = m_shared, batch] {
        std::function<QByteArray()> encodeNow;
        std::vector<std::shared_ptr<QPromise<QString>>> waiters;
        {
            QMutexLocker taken(&shared->mutex);
            // By now waiting may be empty or hold a later batch, which must stay replaceable.
            if (shared->waiting == batch) shared->waiting.reset();
            encodeNow = std::move(batch->encode);
            waiters = std::move(batch->waiters);
        }
        // Encoding and writing run without the mutex, so write() does not block on them.
        const QString error = writeFile(*shared, batch->path, encodeNow());
        // What the encoder held (a snapshot of the store) is let go before anyone is told.
        encodeNow = nullptr;
        for (const auto& waiter : waiters) {
            waiter->addResult(error);
            waiter->finish();
        }
    });
    return future;
}

QFuture<bool> SerialFileWriter::remove(const QString& path) {
    return run([shared = m_shared, path] {
        // The spare goes first: if that fails the file is left alone. A missing file counts as
        // removed.
        const bool removed = (!shared->spare || files::removeSpare(path)) && (!QFile::exists(path) || QFile::remove(path));
        if (removed) {
            shared->keep->store(false);
            shared->failed.store(false);
        }
        return removed;
    });
}

QString SerialFileWriter::writeNow(const QString& path, const QByteArray& bytes) {
    m_pool.waitForDone();
    return writeFile(*m_shared, path, bytes);
}

QString SerialFileWriter::rewriteIfFailed(const QString& path, const std::function<QByteArray()>& encode) {
    m_pool.waitForDone();
    if (!m_shared->failed.load()) return {};
    return writeFile(*m_shared, path, encode());
}

void SerialFileWriter::waitForDone() { m_pool.waitForDone(); }

bool SerialFileWriter::writeWaiting() const {
    const QMutexLocker lock(&m_shared->mutex);
    return m_shared->waiting != nullptr;
}

bool SerialFileWriter::lastWriteFailed() const { return m_shared->failed.load(); }

const SerialFileWriter::KeepFlag& SerialFileWriter::keepFlag() const { return m_shared->keep; }
