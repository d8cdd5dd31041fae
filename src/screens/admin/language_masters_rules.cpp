#include "screens/admin/language_masters_rules.h"

#include "screens/admin/admin_rules.h"
#include "services/generation_job_service.h"
#include "utils/category_path.h"

#include <QHash>

#include <algorithm>

namespace language_masters_rules {

namespace {

QString normalizedDomain(const QString& text) { return CategoryPath::join(CategoryPath::parse(text)); }

// A column's value as text: numbers and other values as their JSON text, null as nothing.
std::optional<QString> textOf(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

}  // namespace

void DomainStatAccumulator::addTopic(const std::optional<QString>& topic) {
    ++count;
    if (!topic) return;
    const QString trimmed = topic->trimmed();
    if (trimmed.isEmpty()) return;
    const QString key = trimmed.toLower();
    if (seenTopics.contains(key)) return;
    seenTopics.insert(key);
    if (samples.size() < kMaxSamples) samples << trimmed;
}

QList<MasterDomainStat> buildDomainStats(const Json& rows) {
    QList<DomainStatAccumulator> accumulators;
    QHash<QString, qsizetype> byKey;
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            const QString domain = normalizedDomain(textOf(row.value("domain", Json())).value_or(QString()));
            if (domain.isEmpty()) continue;
            const QString key = domain.toLower();
            auto found = byKey.constFind(key);
            if (found == byKey.constEnd()) {
                found = byKey.insert(key, accumulators.size());
                accumulators.append(DomainStatAccumulator{domain, 0, {}, {}});
            }
            accumulators[*found].addTopic(textOf(row.value("topic", Json())));
        }
    }
    QList<MasterDomainStat> out;
    out.reserve(accumulators.size());
    for (const auto& a : accumulators) out.append(MasterDomainStat{a.domain, a.count, a.samples});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.deckCount > b.deckCount; });
    return out;
}

QList<std::pair<QString, QString>> resolveDomainMapping(const QList<MasterDomainStat>& stats,
                                                        const MasterDomainNormalization& normalization) {
    QHash<QString, QString> lookup;
    for (const auto& stat : stats) lookup.insert(normalizedDomain(stat.domain).toLower(), stat.domain);
    QList<std::pair<QString, QString>> out;
    for (const auto& mapping : normalization.mappings) {
        const QString key = normalizedDomain(mapping.from).toLower();
        if (key.isEmpty()) continue;
        const QString source = lookup.value(key, mapping.from);
        const QString target = normalizedDomain(mapping.to);
        if (target.isEmpty() || target.compare(source, Qt::CaseInsensitive) == 0) continue;
        auto existing = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == source; });
        if (existing != out.end()) existing->second = target;
        else out.append({source, target});
    }
    return out;
}

qint64 readLimit(const QString& text, qint64 fallback, std::optional<std::pair<qint64, qint64>> clamp) {
    const qint64 value = admin_rules::readIntField(text, QStringLiteral("Limit")).value_or(fallback);
    if (clamp) return std::clamp(value, clamp->first, clamp->second);
    return value;
}

// The payloads are the job service's; these names keep the tools' vocabulary.
Json languageBackfillRequest(qint64 limit, bool generateAudio, const QStringList& targets, bool seedMissingMasters) {
    return jobrequest::masterLanguageBackfill(limit, generateAudio, targets, seedMissingMasters);
}

Json languageRegenerateRequest(qint64 limit, bool generateAudio, const QStringList& targets, bool includeGrammar,
                               bool autoOverride) {
    return jobrequest::masterLanguageRegenerate(limit, generateAudio, targets, includeGrammar, autoOverride);
}

Json categorySyncRequest(qint64 limit) { return jobrequest::masterCategorySync(limit); }

Json domainApplyRequest(const QList<std::pair<QString, QString>>& mapping) {
    Json map = Json::object();
    for (const auto& [from, to] : mapping) map[from.toStdString()] = to.toStdString();
    return jobrequest::masterDomainApply(map);
}

Json domainBackfillRequest(qint64 limit, bool missingOnly) { return jobrequest::domainBackfillMany(limit, missingOnly); }

Json domainResetRequest(qint64 limit, const QString& language, const QString& skill) {
    return jobrequest::domainBackfillMany(limit, false, language, skill);
}

PostgrestQuery domainResetDelete(SupabaseClient* client, const QString& language, const QString& skill) {
    PostgrestQuery query(client, QStringLiteral("category_domains"));
    query.deleteRows().eq(QStringLiteral("language"), Json(language.toStdString())).eq(QStringLiteral("skill"), Json(skill.toStdString())).select(QStringLiteral("id"));
    return query;
}

QString resetQuestion(const QString& language, const QString& skill) {
    return QStringLiteral("Delete cached domains for \"%1 | %2\" and re-categorize decks?").arg(language, skill);
}

}  // namespace language_masters_rules
