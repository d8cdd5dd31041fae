#pragma once
// The learner's deck library file, "deck_library.json": read once, then mirrored from memory.

#include "models/stored_deck.h"
#include "platform/async.h"
#include "platform/file_writer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <atomic>
#include <memory>

class DeckLibraryStore {
public:
    static inline const QString kFileName = QStringLiteral("deck_library.json");

    // An empty path stands for kFileName in the application-support directory, located on the
    // first file access.
    explicit DeckLibraryStore(QString filePath = {});
    virtual ~DeckLibraryStore();
    DeckLibraryStore(const DeckLibraryStore&) = delete;
    DeckLibraryStore& operator=(const DeckLibraryStore&) = delete;

    // The file is read at most once; afterwards the cached list is the answer. A file that cannot
    // be opened or is not a library is set aside (see readProblem()) and reads as an empty library.
    virtual QCoro::Task<QList<StoredDeck>> load();
    // Replaces the whole file. The JSON is built, encoded and written on a worker thread; writes
    // never overlap. Throws std::runtime_error with the reason when the file could not be written.
    virtual QCoro::Task<> save(QList<StoredDeck> decks);
    // Empties the cache and deletes the file once any write still in progress has finished.
    virtual QCoro::Task<> clear();
    // Writes on the calling thread after the queued file work has finished: the last save when
    // the application quits. Throws like save().
    virtual void saveNow(const QList<StoredDeck>& decks);
    // Waits for the writes under way; when the latest of them failed, writes the last saved list
    // once more on the calling thread (when the application quits). The error text, empty when
    // all is written.
    QString flush();

    // Why the file found at start-up could not be used, in words for the user; empty when it was
    // fine.
    QString readProblem() const { return m_readProblem; }

    // The file's text: {"version": 1, "decks": [...]}, compact.
    static QByteArray encode(const QList<StoredDeck>& decks);
    // Reads a library file's text leniently; none when the text is not a library at all (not
    // JSON, not an object, or "decks" is not a list). Blank text is an empty library.
    static std::optional<QList<StoredDeck>> decode(const QByteArray& text);

    QString filePath() const { return m_path; }

private:
    struct ReadOutcome {
        QList<StoredDeck> decks;
        QString problem;
    };
    using KeepFlag = SerialFileWriter::KeepFlag;
    static ReadOutcome readFile(const QString& path, const KeepFlag& keepFile);

    const QString& resolvePath();

    QString m_path;
    bool m_resolved = false;
    bool m_loaded = false;
    quint64 m_revision = 0;  // counts saves and clears, so a slow first read does not undo them
    QList<StoredDeck> m_cache;
    QString m_readProblem;
    // Reads, writes and deletes of the file run one after another in call order.
    SerialFileWriter m_file;
    LifetimeToken m_lifetime;
};
