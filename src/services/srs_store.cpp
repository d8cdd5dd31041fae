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
    struct Member {
        SrsCardState state;
        QByteArray text;  // "<id as JSON text>:<state as JSON text>"
    };
    QMutex mutex;
    QHash<QString, Member> members;
};

SrsStore::SrsStore(QString filePath)
    : m_path(std::move(filePath)), m_resolved(!m_path.isEmpty()), m_encoded(std::make_shared<EncodedStates>()) {}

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

QByteArray SrsStore::encode() const { return encode(m_states, m_order, *m_encoded); }

QByteArray SrsStore::encode(const Shards& states, const QList<QString>& order, EncodedStates& encoded) {
    // Distinct ids have distinct UTF-8 forms unless one is broken UTF-16 (a lone surrogate); then
    // two may share a member, which the tree form settles.
    if (!std::all_of(order.begin(), order.end(), [](const QString& id) { return id.isValidUtf16(); }))
        return encodeTree(states, order);
    // The compact text of an object is its members' texts joined by commas, so each member's text
    // is kept and only the states changed since the last write are encoded again.
    const QMutexLocker lock(&encoded.mutex);
    // The texts are shared, not copied; the file's size is known before a byte is written.
    std::vector<QByteArray> texts;
    texts.reserve(size_t(order.size()));
    const QByteArray head("{\"version\":1,\"cards\":{"), tail("}}");
    qsizetype size = head.size() + tail.size();
    for (const QString& id : order) {
        const SrsCardState state = states[shardOf(id)].value(id);
        auto member = encoded.members.find(id);
        if (member == encoded.members.end() || !(member->state == state)) {
            QByteArray text = json::dump(Json(id.toStdString()));
            text += ':';
            text += json::dump(state.toJson());
            member = encoded.members.insert(id, EncodedStates::Member{state, std::move(text)});
        }
        texts.push_back(member->text);
        size += member->text.size() + 1;
    }
    QByteArray out;
    out.reserve(size);
    out += head;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        out += texts[i];
    }
    out += tail;
    // Members of removed states go once they are as many as the states written.
    if (encoded.members.size() > 2 * order.size() + 1024) {
        QHash<QString, EncodedStates::Member> kept;
        kept.reserve(order.size());
        for (const QString& id : order) kept.insert(id, encoded.members.value(id));
        encoded.members = std::move(kept);
    }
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
    QFuture<QString> writing = m_file.write(
        path, [states = m_states, order = m_order, encoded = m_encoded] { return encode(states, order, *encoded); });
    // Only locals from here on: the store may be gone when the write reports.
    const QString error = co_await writing;
    if (!error.isEmpty()) throw std::runtime_error(saveFailure(path, error).toStdString());
}

QString SrsStore::flush() {
    m_file.waitForDone();
    if (!m_loaded || !m_file.lastWriteFailed()) return {};
    const QString error = m_file.writeNow(resolvePath(), encode());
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
