#include "services/srs_store.h"

#include "platform/files.h"
#include "platform/json.h"

#include <QFile>
#include <QFuture>
#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

bool isBlank(const QByteArray& text) {
    for (char c : text)
        if (!QChar::isSpace(uchar(c))) return false;
    return true;
}

}  // namespace

struct SrsStore::EncodedStates {
    QMutex mutex;
    quint64 revision = 0;  // the map's revision the text was encoded from
    QByteArray text;       // the whole file
    // Where the member of the i-th id of the order starts in `text` ("<id>:<state>"); one more
    // entry where a next member would start, so member i ends one byte (its comma) before
    // starts[i + 1]. Empty while there is no text to patch.
    std::vector<qsizetype> starts;
    QHash<QString, qsizetype> positions;  // id -> its index in the order
    QByteArray spare;                     // the text before last, whose memory the next write reuses
};

SrsStore::SrsStore(QString filePath)
    : m_path(std::move(filePath)),
      m_resolved(!m_path.isEmpty()),
      m_encoded(std::make_shared<EncodedStates>()),
      m_file(SerialFileWriter::WithSpare{}) {}

const QString& SrsStore::resolvePath() {
    if (!m_resolved) {
        m_path = files::appSupportPath(kFileName);
        m_resolved = true;
    }
    return m_path;
}

QCoro::Task<> SrsStore::load() {
    if (m_loaded) co_return;
    m_loaded = true;
    const QString path = resolvePath();
    if (!QFileInfo::exists(path)) co_return;
    const std::optional<QByteArray> text = files::readAll(path);
    if (text) {
        if (isBlank(*text)) co_return;
        const Json parsed = json::parse(*text);
        const Json& cards = json::at(parsed, "cards");
        if (!parsed.is_discarded() && parsed.is_object() && cards.is_object()) {
            for (auto it = cards.begin(); it != cards.end(); ++it) {
                if (!it.value().is_object()) continue;
                const QString member = QString::fromStdString(it.key());
                // Filed under its member name, with the card id the file gives it.
                if (auto state = SrsCardState::fromJson(it.value(), member)) put(member, *state);
            }
            prepareEncoded();
            co_return;
        }
    }
    // Whatever the file holds, and a file that could not even be opened, is kept for the user
    // instead of being overwritten by the next review.
    const QString failed = text ? QStringLiteral("could not be read") : QStringLiteral("could not be opened");
    const QString aside = files::moveAside(path);
    if (aside.isEmpty()) {
        m_file.keepFlag()->store(true);
        m_readProblem = QStringLiteral("The review progress file \"%1\" %2. It is left untouched and new reviews are "
                                       "not saved.")
                            .arg(path, failed);
    } else {
        m_readProblem = QStringLiteral("The review progress file \"%1\" %2. It was kept as \"%3\" and every card "
                                       "starts as new.")
                            .arg(path, failed, aside);
    }
}

QByteArray SrsStore::encode() const { return encode(snapshot(), *m_encoded); }

void SrsStore::prepareEncoded() {
    if (m_order.isEmpty()) return;
    // The file's text with its states' places, encoded on the file thread while the learner has
    // not rated yet: the first write after the start then patches it as every later one does.
    // A write asked for meanwhile waits for it in the queue.
    // The writer outlives the work: its destructor waits for it.
    m_file.run([map = snapshot(), encoded = m_encoded, path = m_path, file = &m_file] {
        (void)files::prepareSpare(path, [&map, &encoded, file] {
            const QByteArray text = encode(map, *encoded);
            // The memory the first write patches into, taken and touched now: fresh pages for a
            // text of many megabytes cost that write about as much as encoding it did. Later
            // writes keep two texts of this size as well (the text and the one before it). It
            // and the text fill the file's spare in turn, so the first two writes write from
            // memory and into pages the system has already used.
            const QMutexLocker lock(&encoded->mutex);
            encoded->spare.fill(' ', text.size() + text.size() / 16 + 4096);
            // A rating that came before the text was ready is not kept waiting for the spare.
            if (file->writeWaiting()) return std::vector<QByteArray>{};
            return std::vector<QByteArray>{encoded->spare, text};
        });
    });
}

namespace {

const QByteArray kHead("{\"version\":1,\"cards\":{");
const QByteArray kTail("}}");

QByteArray encodeMember(const QString& id, const SrsCardState& state) {
    QByteArray text = json::dump(Json(id.toStdString()));
    text += ':';
    text += json::dump(state.toJson());
    return text;
}

}  // namespace

QByteArray SrsStore::encode(const Snapshot& map, EncodedStates& encoded) {
    const QMutexLocker lock(&encoded.mutex);
    const auto stateOf = [&map](const QString& id) { return map.states[shardOf(id)].value(id); };
    const qsizetype known = qsizetype(encoded.positions.size());
    // The text can be patched when every change since it was encoded is still in the log (a
    // removal empties the log) and the ids it holds still lead the order.
    const bool patchable = !encoded.starts.empty() && encoded.revision >= map.logStart && encoded.revision <= map.revision &&
                           known <= map.order.size();
    const auto firstNew = map.order.cbegin() + (patchable ? known : 0);
    // Distinct ids have distinct UTF-8 forms unless one is broken UTF-16 (a lone surrogate); then
    // two may share a member, which the tree form settles. The ids already encoded were checked.
    if (!std::all_of(firstNew, map.order.cend(), [](const QString& id) { return id.isValidUtf16(); })) {
        encoded.starts.clear();
        encoded.positions.clear();
        return encodeTree(map.states, map.order);
    }

    QByteArray out = std::move(encoded.spare);
    out.resize(0);  // keeps the memory of the text before last
    std::vector<qsizetype> starts;
    if (!patchable) {
        encoded.positions.clear();
        encoded.positions.reserve(map.order.size());
        starts.reserve(size_t(map.order.size()) + 1);
        out += kHead;
        for (qsizetype i = 0; i < map.order.size(); ++i) {
            const QString& id = map.order[i];
            if (i > 0) out += ',';
            starts.push_back(out.size());
            out += encodeMember(id, stateOf(id));
            encoded.positions.insert(id, i);
        }
    } else {
        // The states set since, by their place in the order; new ids are appended below.
        std::vector<qsizetype> changed;
        for (qsizetype i = qsizetype(encoded.revision - map.logStart); i < map.log.size(); ++i) {
            const auto at = encoded.positions.constFind(map.log[i]);
            if (at != encoded.positions.constEnd()) changed.push_back(*at);
        }
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        std::vector<QByteArray> texts;
        texts.reserve(changed.size());
        qsizetype size = encoded.text.size();
        for (const qsizetype at : changed) {
            const QString& id = map.order[at];
            texts.push_back(encodeMember(id, stateOf(id)));
            size += texts.back().size() - (encoded.starts[size_t(at) + 1] - 1 - encoded.starts[size_t(at)]);
        }
        out.reserve(size + 64);
        // Copies the text around each changed member, then moves the members after each one by
        // what the lengths changed so far.
        const QByteArray& before = encoded.text;
        starts = std::move(encoded.starts);
        qsizetype copied = 0;
        std::vector<qsizetype> grown(changed.size());
        for (size_t c = 0; c < changed.size(); ++c) {
            const size_t at = size_t(changed[c]);
            const qsizetype start = starts[at], end = starts[at + 1] - 1;
            out.append(before.constData() + copied, start - copied);
            out += texts[c];
            copied = end;
            grown[c] = texts[c].size() - (end - start);
        }
        out.append(before.constData() + copied, starts.back() - 1 - copied);
        qsizetype shift = 0;
        for (size_t c = 0; c < changed.size(); ++c) {
            shift += grown[c];
            if (shift == 0) continue;
            const size_t last = c + 1 < changed.size() ? size_t(changed[c + 1]) : starts.size() - 1;
            for (size_t i = size_t(changed[c]) + 1; i <= last; ++i) starts[i] += shift;
        }
        starts.pop_back();
        for (qsizetype i = known; i < map.order.size(); ++i) {
            const QString& id = map.order[i];
            if (i > 0) out += ',';
            starts.push_back(out.size());
            out += encodeMember(id, stateOf(id));
            encoded.positions.insert(id, i);
        }
    }
    starts.push_back(out.size() + 1);
    out += kTail;
    encoded.starts = std::move(starts);
    encoded.spare = std::move(encoded.text);
    encoded.text = out;
    encoded.revision = map.revision;
    return out;
}

QByteArray SrsStore::encodeTree(const Shards& states, const QList<QString>& order) {
    // Members are appended (the keyed insert searches every member before it), but a member whose
    // UTF-8 key is already there takes the earlier one's place, as a keyed insert does.
    Json cards = Json::object();
    auto& members = static_cast<std::vector<Json::object_t::value_type>&>(cards.get_ref<Json::object_t&>());
    members.reserve(size_t(order.size()));
    std::unordered_map<std::string, size_t> placeOf;
    for (const QString& id : order) {
        std::string key = id.toStdString();
        Json state = states[shardOf(id)].value(id).toJson();
        const auto [it, fresh] = placeOf.try_emplace(key, members.size());
        if (!fresh) {
            members[it->second].second = std::move(state);
            continue;
        }
        members.emplace_back(std::move(key), std::move(state));
    }
    Json envelope = Json::object();
    envelope["version"] = 1;
    envelope["cards"] = std::move(cards);
    return json::dump(envelope);
}

QString SrsStore::saveFailure(const QString& path, const QString& reason) {
    return QStringLiteral("Could not save the review progress to \"%1\": %2").arg(path, reason);
}

QCoro::Task<> SrsStore::save() {
    if (!m_loaded) co_return;
    // The copies share the map's data: taking them costs nothing, and the map is copied only if
    // it changes while the worker still encodes them.
    const QString path = resolvePath();
    QFuture<QString> writing =
        m_file.write(path, [map = snapshot(), encoded = m_encoded] { return encode(map, *encoded); });
    // Only locals from here on: the store may be gone when the write reports.
    const QString error = co_await writing;
    if (!error.isEmpty()) throw std::runtime_error(saveFailure(path, error).toStdString());
}

QString SrsStore::flush() {
    // A write failed only after a save, which resolved the path.
    const QString error = m_file.rewriteIfFailed(m_path, [this] { return encode(); });
    return error.isEmpty() ? QString() : saveFailure(m_path, error);
}

QCoro::Task<> SrsStore::clear() {
    // Emptied at once, so a rating made while the file is deleted is all a later write holds.
    // When the delete fails, the states the file still holds come back (a card rated meanwhile
    // keeps its new state).
    Shards before = std::move(m_states);
    QList<QString> beforeOrder = std::move(m_order);
    m_states = Shards{};
    m_order.clear();
    resetLog();
    const QString path = resolvePath();
    const auto guard = m_lifetime.guard();
    QFuture<bool> removing = m_file.remove(path);
    if (co_await removing) co_return;
    if (guard) {
        for (const QString& key : std::as_const(beforeOrder))
            if (!find(key)) put(key, before[shardOf(key)].value(key));
    }
    throw std::runtime_error(QStringLiteral("Could not delete \"%1\".").arg(path).toStdString());
}

std::optional<SrsCardState> SrsStore::stateFor(const QString& cardId) const {
    const auto& shard = m_states[shardOf(cardId)];
    const auto it = shard.constFind(cardId);
    if (it == shard.constEnd()) return std::nullopt;
    return *it;
}

const SrsCardState* SrsStore::find(const QString& cardId) const {
    const auto& shard = m_states[shardOf(cardId)];
    const auto it = shard.constFind(cardId);
    return it == shard.constEnd() ? nullptr : &*it;
}

void SrsStore::upsert(const SrsCardState& state) { put(state.cardId, state); }

void SrsStore::put(const QString& key, const SrsCardState& state) {
    auto& shard = m_states[shardOf(key)];
    auto it = shard.find(key);
    if (it != shard.end()) {
        *it = state;
    } else {
        shard.insert(key, state);
        m_order.append(key);
    }
    logChange(key);
}

void SrsStore::logChange(const QString& key) {
    ++m_revision;
    if (m_log.size() == kLogSize) {
        // Drop the older half at once: the log stays short and is trimmed rarely.
        m_log.remove(0, kLogSize / 2);
        m_logStart += kLogSize / 2;
    }
    m_log.append(key);
}

void SrsStore::resetLog() {
    ++m_revision;
    m_log.clear();
    m_logStart = m_revision;
}

std::optional<QList<QString>> SrsStore::changedSince(quint64 since) const {
    if (since < m_logStart || since > m_revision) return std::nullopt;
    return m_log.mid(qsizetype(since - m_logStart));
}

void SrsStore::removeMany(const QSet<QString>& cardIds) {
    qsizetype removed = 0;
    for (const QString& id : cardIds) removed += m_states[shardOf(id)].remove(id) ? 1 : 0;
    if (removed > 0) {
        m_order.removeIf([this](const QString& id) { return !m_states[shardOf(id)].contains(id); });
        resetLog();
    }
}
