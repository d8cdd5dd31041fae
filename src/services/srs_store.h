#pragma once
// The review state of every card, "srs_state.json": a map from card id to its memory state.

#include "models/srs_card_state.h"
#include "platform/async.h"
#include "platform/file_writer.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <array>
#include <memory>
#include <optional>

class SrsStore {
public:
    static inline const QString kFileName = QStringLiteral("srs_state.json");

    // An empty path stands for kFileName in the application-support directory, located on the
    // first file access.
    explicit SrsStore(QString filePath = {});
    virtual ~SrsStore() = default;
    SrsStore(const SrsStore&) = delete;
    SrsStore& operator=(const SrsStore&) = delete;

    // Fills the map from the file, once. A file that cannot be opened or is not a review-state
    // file is set aside (see readProblem()) and the map stays empty. The states read are then
    // encoded on the file thread (nothing is written), so the first save patches that text
    // around its changes instead of encoding every state.
    virtual QCoro::Task<> load();
    // Writes the whole map, replacing the file atomically; nothing before the first load. The map
    // is taken as it is at the call and written on a worker thread, so the caller never waits for
    // the disk; the task ends when it is written. Throws std::runtime_error with the reason when
    // the file could not be written.
    virtual QCoro::Task<> save();
    // Waits for the writes under way; when the latest of them failed, writes the map once more on
    // the calling thread (when the application quits). The error text, empty when all is written.
    QString flush();
    // Empties the map and deletes the file.
    virtual QCoro::Task<> clear();

    std::optional<SrsCardState> stateFor(const QString& cardId) const;
    // The state, or nullptr; valid until the map next changes.
    const SrsCardState* find(const QString& cardId) const;
    void upsert(const SrsCardState& state);
    void removeMany(const QSet<QString>& cardIds);
    qsizetype size() const { return m_order.size(); }
    bool isLoaded() const { return m_loaded; }

    // Counts the changes of the map: indexes over it (SrsDueIndex) remember the revision they
    // reflect and catch up from the ids changed since.
    quint64 revision() const { return m_revision; }
    // The ids whose state was set after `since` (oldest first, repeats possible), or none when
    // the log no longer reaches back that far or states were removed since: then rebuild.
    std::optional<QList<QString>> changedSince(quint64 since) const;

    // Why the file found at start-up could not be used, in words for the user; empty when it was
    // fine.
    QString readProblem() const { return m_readProblem; }

    // The file's text: {"version": 1, "cards": {id: state}}, compact, in insertion order; linear in
    // the states.
    QByteArray encode() const;
    QString filePath() const { return m_path; }

private:
    const QString& resolvePath();
    void put(const QString& key, const SrsCardState& state);
    // The states in shards by id: a write takes a copy of all of them for nothing (shared data),
    // and a rating made while the worker still encodes that copy copies only its own shard.
    static constexpr int kShards = 64;
    using Shards = std::array<QHash<QString, SrsCardState>, kShards>;
    static qsizetype shardOf(const QString& id) { return qsizetype(qHash(id) % kShards); }
    // The file as last written, with where each state's text lies in it: the next write copies
    // it around the states changed since (the log says which) and encodes only those. One encode
    // uses it at a time.
    struct EncodedStates;
    // What a write encodes: the map as it was when the write was asked for.
    struct Snapshot {
        Shards states;
        QList<QString> order;
        quint64 revision = 0;
        quint64 logStart = 0;
        QList<QString> log;
    };
    Snapshot snapshot() const { return {m_states, m_order, m_revision, m_logStart, m_log}; }
    static QByteArray encode(const Snapshot& map, EncodedStates& encoded);
    // Queues the encoding of the states just loaded on the file thread, writing nothing.
    void prepareEncoded();
    static QByteArray encodeTree(const Shards& states, const QList<QString>& order);
    static QString saveFailure(const QString& path, const QString& reason);

    QString m_path;
    bool m_resolved = false;
    bool m_loaded = false;
    Shards m_states;
    QList<QString> m_order;  // insertion order of the ids, which the file keeps
    QString m_readProblem;
    // The ids set by the latest changes, revision m_logStart + 1 onwards; a removal or a reload
    // empties it and moves m_logStart past it.
    static constexpr qsizetype kLogSize = 1024;
    quint64 m_revision = 0;
    quint64 m_logStart = 0;
    QList<QString> m_log;
    void logChange(const QString& key);
    void resetLog();
    std::shared_ptr<EncodedStates> m_encoded;
    LifetimeToken m_lifetime;
    // Declared last: its destructor waits for the writes, which hold only their own snapshot.
    SerialFileWriter m_file;
};
