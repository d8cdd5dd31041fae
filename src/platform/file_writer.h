#pragma once
// The one way the local stores touch their file after start-up: a worker thread of the store's
// own that reads, writes and deletes one after another in call order, so the UI thread never
// waits for the disk and two writes never overlap. Each write replaces the file atomically.

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <functional>
#include <memory>

class SerialFileWriter {
public:
    // Shared with the work in the queue: set when the file found could neither be read nor set
    // aside, and then never overwritten until it is deleted.
    using KeepFlag = std::shared_ptr<std::atomic<bool>>;

    SerialFileWriter();
    // Writes through a spare file kept beside the target (files::writeAtomicWithSpare), which a
    // delete removes too: for a file of many megabytes rewritten often.
    struct WithSpare {};
    explicit SerialFileWriter(WithSpare);
    // Waits for the work still queued.
    ~SerialFileWriter();
    SerialFileWriter(const SerialFileWriter&) = delete;
    SerialFileWriter& operator=(const SerialFileWriter&) = delete;

    // Runs `work` on the file thread after everything queued before it.
    template <typename Work>
    auto run(Work work) {
        closeWaitingWrite();
        return QtConcurrent::run(&m_pool, std::move(work));
    }

    // Replaces `path` with what `encode` gives; `encode` runs on the file thread, so it must only
    // use what it holds. A write that has not started yet when the next one arrives is dropped in
    // favour of the newer one, and both futures report that write. The future gives the error
    // text, empty on success.
    QFuture<QString> write(const QString& path, std::function<QByteArray()> encode);
    // Deletes the file (and its spare) after the queued work; false when one exists and could not
    // be deleted.
    // A deleted file is no longer kept.
    QFuture<bool> remove(const QString& path);
    // Writes on the calling thread once the queued work is done (the last write at exit). Gives
    // the error text, empty on success.
    QString writeNow(const QString& path, const QByteArray& bytes);
    // The stores' exit flush: waits for the queued work and, when the latest write failed, writes
    // what `encode` gives once more on the calling thread. The error text, empty when the file
    // holds the last save (or nothing was ever written).
    QString rewriteIfFailed(const QString& path, const std::function<QByteArray()>& encode);
    // Blocks until the queued work is done.
    void waitForDone();

    // Whether a write is queued and not yet started; safe from any thread, the file thread too.
    bool writeWaiting() const;
    // Whether the latest write that ran failed, so the file is older than the last save asked for.
    bool lastWriteFailed() const;
    const KeepFlag& keepFlag() const;
    // The reason given for a write refused because the file is kept.
    static QString keptFileReason();

private:
    struct Shared;
    struct Batch;
    static QString writeFile(Shared& shared, const QString& path, const QByteArray& bytes);
    void closeWaitingWrite();

    std::shared_ptr<Shared> m_shared;
    QThreadPool m_pool;
};
