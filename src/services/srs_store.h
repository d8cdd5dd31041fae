#pragma once
// The review state of every card, "srs_state.json": a map from card id to its memory state.

#include "models/srs_card_state.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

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

    // Fills the map from the file, once. A file that is not a review-state file is set aside
    // (see readProblem()) and the map stays empty.
    virtual QCoro::Task<> load();
    // Writes the whole map, replacing the file atomically; nothing before the first load. Throws
    // std::runtime_error with the reason when the file could not be written.
    virtual QCoro::Task<> save();
    // Empties the map and deletes the file.
    virtual QCoro::Task<> clear();

    std::optional<SrsCardState> stateFor(const QString& cardId) const;
    // The state, or nullptr; valid until the map next changes.
    const SrsCardState* find(const QString& cardId) const;
    void upsert(const SrsCardState& state);
    void removeMany(const QSet<QString>& cardIds);
    qsizetype size() const { return m_states.size(); }
    bool isLoaded() const { return m_loaded; }

    // Why the file found at start-up could not be used, in words for the user; empty when it was
    // fine.
    QString readProblem() const { return m_readProblem; }

    // The file's text: {"version": 1, "cards": {id: state}}, compact, in insertion order.
    QByteArray encode() const;

private:
    const QString& resolvePath();
    void readText(const QByteArray& text);

    QString m_path;
    bool m_resolved = false;
    bool m_loaded = false;
    bool m_keepFile = false;  // the file could neither be read nor set aside: never overwrite it
    QHash<QString, SrsCardState> m_states;
    QList<QString> m_order;  // insertion order of the ids, which the file keeps
    QString m_readProblem;
};
