#include "services/deck_library_store.h"

#include "platform/files.h"

#include <QFile>
#include <QFileInfo>

#include <QCoro/QCoroFuture>

#include <stdexcept>

namespace {

bool isBlank(const QByteArray& text) {
    for (char c : text)
        if (!QChar::isSpace(uchar(c))) return false;
    return true;
}

std::runtime_error writeFailure(const QString& path, const QString& reason) {
    return std::runtime_error(
        QStringLiteral("Could not save the deck library to \"%1\": %2").arg(path, reason).toStdString());
}

}  // namespace

DeckLibraryStore::DeckLibraryStore(QString filePath) : m_path(std::move(filePath)), m_resolved(!m_path.isEmpty()) {}

DeckLibraryStore::~DeckLibraryStore() {
    m_lifetime.end();
    m_file.waitForDone();
}

const QString& DeckLibraryStore::resolvePath() {
    if (!m_resolved) {
        m_path = files::appSupportPath(kFileName);
        m_resolved = true;
    }
    return m_path;
}

QByteArray DeckLibraryStore::encode(const QList<StoredDeck>& decks) {
    Json list = Json::array();
    for (const StoredDeck& deck : decks) list.push_back(deck.toJson());
    Json envelope = Json::object();
    envelope["version"] = 1;
    envelope["decks"] = std::move(list);
    return json::dump(envelope);
}

std::optional<QList<StoredDeck>> DeckLibraryStore::decode(const QByteArray& text) {
    if (isBlank(text)) return QList<StoredDeck>{};
    const Json parsed = json::parse(text);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const Json& decks = json::at(parsed, "decks");
    if (!decks.is_array()) return std::nullopt;
    QList<StoredDeck> result;
    result.reserve(qsizetype(decks.size()));
    for (const Json& element : decks)
        if (auto deck = StoredDeck::fromJson(element)) result.append(std::move(*deck));
    return result;
}

DeckLibraryStore::ReadOutcome DeckLibraryStore::readFile(const QString& path, const KeepFlag& keepFile) {
    ReadOutcome outcome;
    if (!QFileInfo::exists(path)) return outcome;
    const std::optional<QByteArray> text = files::readAll(path);
    if (text) {
        if (auto decks = decode(*text)) {
            outcome.decks = std::move(*decks);
            return outcome;
        }
    }
    // Whatever the file holds, and a file that could not even be opened, is kept for the user
    // instead of being overwritten by the next save.
    const QString failed = text ? QStringLiteral("could not be read") : QStringLiteral("could not be opened");
    const QString aside = files::moveAside(path);
    if (aside.isEmpty()) {
        outcome.problem = QStringLiteral("The deck library file \"%1\" %2. It is left untouched and changes to the "
                                         "library are not saved.")
                              .arg(path, failed);
        keepFile->store(true);
    } else {
        outcome.problem = QStringLiteral("The deck library file \"%1\" %2. It was kept as \"%3\" and the library "
                                         "starts empty.")
                              .arg(path, failed, aside);
    }
    return outcome;
}

QCoro::Task<QList<StoredDeck>> DeckLibraryStore::load() {
    // A copy: QCoro moves from an lvalue handed to co_return.
    if (m_loaded) co_return QList<StoredDeck>(m_cache);
    m_loaded = true;
    const QString path = resolvePath();
    const quint64 revision = m_revision;
    const auto guard = m_lifetime.guard();
    // Futures are made outside co_await: GCC 12 destroys temporaries of an awaited expression twice.
    QFuture<ReadOutcome> reading = m_file.run([path, keep = m_file.keepFlag()] { return readFile(path, keep); });
    ReadOutcome outcome = co_await reading;
    if (!guard) co_return outcome.decks;
    m_readProblem = outcome.problem;
    // A save or clear made while the file was being read is newer than the file.
    if (revision == m_revision) m_cache = std::move(outcome.decks);
    co_return QList<StoredDeck>(m_cache);
}

QCoro::Task<> DeckLibraryStore::save(QList<StoredDeck> decks) {
    m_cache = decks;
    m_loaded = true;
    ++m_revision;
    const QString path = resolvePath();
    // The list shares its data with the cache; the worker only reads it.
    QFuture<QString> writing = m_file.write(path, [decks = std::move(decks)] { return encode(decks); });
    const QString error = co_await writing;
    if (!error.isEmpty()) throw writeFailure(path, error);
}

void DeckLibraryStore::saveNow(const QList<StoredDeck>& decks) {
    m_cache = decks;
    m_loaded = true;
    ++m_revision;
    const QString path = resolvePath();
    const QString error = m_file.writeNow(path, encode(decks));
    if (!error.isEmpty()) throw writeFailure(path, error);
}

QString DeckLibraryStore::flush() {
    // A write failed only after a save, which resolved the path and filled the cache.
    const QString error = m_file.rewriteIfFailed(m_path, [this] { return encode(m_cache); });
    return error.isEmpty() ? QString() : QString::fromUtf8(writeFailure(m_path, error).what());
}

QCoro::Task<> DeckLibraryStore::clear() {
    // Emptied at once, so a save made while the file is deleted holds only what came after. When
    // the delete fails, the store holds again what the file still holds.
    QList<StoredDeck> before = std::move(m_cache);
    const bool wasLoaded = m_loaded;
    m_cache.clear();
    m_loaded = true;
    const quint64 revision = ++m_revision;
    const QString path = resolvePath();
    const auto guard = m_lifetime.guard();
    // Queued behind any write in progress, so that write cannot bring the file back.
    QFuture<bool> removing = m_file.remove(path);
    const bool removed = co_await removing;
    if (removed) co_return;
    if (guard && m_revision == revision) {
        m_cache = std::move(before);
        m_loaded = wasLoaded;
    }
    throw std::runtime_error(QStringLiteral("Could not delete \"%1\".").arg(path).toStdString());
}
