#include "services/srs_store.h"

#include "platform/files.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace {

bool isBlank(const QByteArray& text) {
    for (char c : text)
        if (!QChar::isSpace(uchar(c))) return false;
    return true;
}

}  // namespace

SrsStore::SrsStore(QString filePath) : m_path(std::move(filePath)), m_resolved(!m_path.isEmpty()) {}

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
    const auto text = files::readAll(path);
    if (!text) {
        m_keepFile = true;
        m_readProblem = QStringLiteral("The review progress file \"%1\" could not be opened. It is left untouched and "
                                       "new reviews are not saved.")
                            .arg(path);
        co_return;
    }
    if (isBlank(*text)) co_return;
    const Json parsed = json::parse(*text);
    const Json& cards = json::at(parsed, "cards");
    if (!parsed.is_discarded() && parsed.is_object() && cards.is_object()) {
        for (auto it = cards.begin(); it != cards.end(); ++it) {
            if (!it.value().is_object()) continue;
            const QString member = QString::fromStdString(it.key());
            if (auto state = SrsCardState::fromJson(it.value(), member)) {
                state->cardId = member;
                upsert(*state);
            }
        }
        co_return;
    }
    // Whatever the file holds is kept for the user instead of being overwritten by the next review.
    const QString aside = files::moveAside(path);
    if (aside.isEmpty()) {
        m_keepFile = true;
        m_readProblem = QStringLiteral("The review progress file \"%1\" could not be read. It is left untouched and "
                                       "new reviews are not saved.")
                            .arg(path);
    } else {
        m_readProblem = QStringLiteral("The review progress file could not be read. It was kept as \"%1\" and every "
                                       "card starts as new.")
                            .arg(aside);
    }
}

QByteArray SrsStore::encode() const {
    Json cards = Json::object();
    for (const QString& id : m_order) cards[id.toStdString()] = m_states.value(id).toJson();
    Json envelope = Json::object();
    envelope["version"] = 1;
    envelope["cards"] = std::move(cards);
    return json::dump(envelope);
}

QCoro::Task<> SrsStore::save() {
    if (!m_loaded) co_return;
    const QString path = resolvePath();
    if (m_keepFile)
        throw std::runtime_error("Could not save the review progress: the existing file could not be read and is "
                                 "kept as it is");
    const QString error = files::writeAtomic(path, encode());
    if (!error.isEmpty())
        throw std::runtime_error(QStringLiteral("Could not save the review progress: %1").arg(error).toStdString());
}

QCoro::Task<> SrsStore::clear() {
    m_states.clear();
    m_order.clear();
    const QString path = resolvePath();
    m_keepFile = false;
    if (QFile::exists(path) && !QFile::remove(path))
        throw std::runtime_error(QStringLiteral("Could not delete \"%1\".").arg(path).toStdString());
    co_return;
}

std::optional<SrsCardState> SrsStore::stateFor(const QString& cardId) const {
    const auto it = m_states.constFind(cardId);
    if (it == m_states.constEnd()) return std::nullopt;
    return *it;
}

const SrsCardState* SrsStore::find(const QString& cardId) const {
    const auto it = m_states.constFind(cardId);
    return it == m_states.constEnd() ? nullptr : &*it;
}

void SrsStore::upsert(const SrsCardState& state) {
    auto it = m_states.find(state.cardId);
    if (it != m_states.end()) {
        *it = state;
        return;
    }
    m_states.insert(state.cardId, state);
    m_order.append(state.cardId);
}

void SrsStore::removeMany(const QSet<QString>& cardIds) {
    qsizetype removed = 0;
    for (const QString& id : cardIds) removed += m_states.remove(id) ? 1 : 0;
    if (removed > 0) m_order.removeIf([this](const QString& id) { return !m_states.contains(id); });
}
