// Catalogue upkeep: filing decks under their domains, the grammar audit of masters, and the
// categories and domains of masters.

#include "job_runner.h"
#include "job_support.h"

#include "services/api_config.h"
#include "services/deck_generation_steps.h"
#include "services/supabase_deck_service.h"
#include "supabase/supabase_client.h"
#include "utils/category_path.h"

using namespace jobwork;

QCoro::Task<> JobRunner::backfillDomains(std::shared_ptr<Context> ctx, DomainBackfillJob job) {
    const bool missingOnly = job.missingOnly;
    const auto skillFilter = job.skill;
    const QString deckId = job.deckId;
    auto query = m_client.from(ApiConfig::supabaseDecksTable()).select(QStringLiteral("id,topic,category,language,answer_language"));
    if (!deckId.isEmpty()) {
        query.eq(QStringLiteral("id"), deckId);
    } else {
        if (job.language) query.eq(QStringLiteral("language"), *job.language);
        query.order(QStringLiteral("created_at")).limit(job.limit);
    }
    const Json decks = co_await query.execute();
    const qint64 total = decks.is_array() ? qint64(decks.size()) : 0;
    DeckGenerationService& generation = ctx->newPipeline(m_domains);
    for (qint64 i = 0; i < total; ++i) {
        const Json& deck = decks[size_t(i)];
        step(*ctx, i + 1, total, QStringLiteral("Filing deck %1 of %2").arg(i + 1).arg(total));
        const QStringList segments = CategoryPath::parse(json::text(json::at(deck, "category")).value_or(QString()));
        // The skill is the level the deck's topic sits under (the filter's skill when given).
        const QString skill = skillFilter.value_or(segments.size() >= 2 ? segments[segments.size() - 2] : QString());
        if (skill.isEmpty()) continue;
        if (skillFilter && !segments.contains(*skillFilter, Qt::CaseInsensitive)) continue;
        DeckRequest request;
        request.category = json::nonBlankText(json::at(deck, "category"));
        request.topic = json::text(json::at(deck, "topic")).value_or(QString());
        request.language = json::text(json::at(deck, "language")).value_or(QString());
        request.answerLanguage = json::nonBlankText(json::at(deck, "answer_language"));
        request.mirrorCards = request.answerLanguage.has_value();
        request.autoSkillCategory = true;
        const auto domain = co_await generation.domainService().resolveDomain(
            true, request.answerLanguage.value_or(request.language), request.language, skill, request.topic);
        throwIfCanceled(*ctx);
        if (!domain) continue;
        if (missingOnly && segments.contains(CategoryPath::normalize(*domain), Qt::CaseInsensitive)) continue;
        const auto filed = applySkillToCategory(request, skill, domain);
        if (!filed || *filed == request.category.value_or(QString())) continue;
        const QString id = json::text(json::at(deck, "id")).value_or(QString());
        co_await m_decks->updateCategory(*filed, id);
    }
}

QCoro::Task<> JobRunner::auditGrammar(std::shared_ptr<Context> ctx, GrammarAuditJob job) {
    // Each master's language and domain against the grammar support table: a result for every
    // master, an open issue for every one without support.
    auto query = m_client.from(ApiConfig::supabaseDeckMastersTable()).select(QStringLiteral("id,topic,language,domain"));
    if (job.language) query.eq(QStringLiteral("language"), *job.language);
    const Json masters = co_await query.order(QStringLiteral("updated_at")).limit(job.limit).execute();
    const Json support = co_await m_client.from(ApiConfig::supabaseGrammarDomainsTable())
                             .select(QStringLiteral("language,domain,supported,reason"))
                             .limit(10000)
                             .execute();
    QHash<QString, Json> known;
    if (support.is_array())
        for (const Json& row : support)
            known.insert(json::text(json::at(row, "language")).value_or(QString()).trimmed().toLower() + QChar(0) +
                             json::text(json::at(row, "domain")).value_or(QString()).trimmed().toLower(),
                         row);
    const qint64 total = masters.is_array() ? qint64(masters.size()) : 0;
    Json results = Json::array();
    Json issues = Json::array();
    for (qint64 i = 0; i < total; ++i) {
        const Json& master = masters[size_t(i)];
        const QString language = json::text(json::at(master, "language")).value_or(QString());
        const QString domain = json::text(json::at(master, "domain")).value_or(QString());
        if (language.trimmed().isEmpty() || domain.trimmed().isEmpty()) continue;
        const Json entry = known.value(language.trimmed().toLower() + QChar(0) + domain.trimmed().toLower(), Json(nullptr));
        const bool supported = entry.is_object() && json::at(entry, "supported") != Json(false);
        const QString reason = entry.is_object() ? json::text(json::at(entry, "reason")).value_or(QString())
                                                 : QStringLiteral("No grammar support entry for %1 / %2.").arg(language, domain);
        Json result = Json::object();
        result["master_id"] = json::at(master, "id");
        result["language"] = language;
        result["domain"] = domain;
        result["topic"] = json::at(master, "topic");
        result["supported"] = supported;
        result["reason"] = reason;
        results.push_back(result);
        if (!supported) {
            Json issue = result;
            issue.erase("supported");
            issue["issue_type"] = "unsupported_domain";
            issues.push_back(issue);
        }
    }
    step(*ctx, 1, 1, QStringLiteral("Recording %1 results").arg(results.size()));
    if (!results.empty()) co_await m_client.from(ApiConfig::supabaseGrammarAuditResultsTable()).insert(results).execute();
    if (!issues.empty()) co_await m_client.from(ApiConfig::supabaseGrammarAuditTable()).insert(issues).execute();
}

QCoro::Task<> JobRunner::syncMasterCategories(std::shared_ptr<Context> ctx, MasterCategorySyncJob job) {
    // A master takes the category most of its decks are filed under.
    const Json masters = co_await m_client.from(ApiConfig::supabaseDeckMastersTable())
                             .select(QStringLiteral("id,category"))
                             .order(QStringLiteral("updated_at"))
                             .limit(job.limit)
                             .execute();
    const qint64 total = masters.is_array() ? qint64(masters.size()) : 0;
    for (qint64 i = 0; i < total; ++i) {
        const Json& master = masters[size_t(i)];
        const QString id = json::text(json::at(master, "id")).value_or(QString());
        step(*ctx, i + 1, total, QStringLiteral("Master %1 of %2").arg(i + 1).arg(total));
        const Json decks = co_await m_client.from(ApiConfig::supabaseDecksTable())
                               .select(QStringLiteral("category"))
                               .eq(QStringLiteral("master_id"), id)
                               .limit(1000)
                               .execute();
        QHash<QString, int> counts;
        QString best;
        if (decks.is_array())
            for (const Json& deck : decks)
                if (const auto category = json::nonBlankText(json::at(deck, "category"))) {
                    const int n = ++counts[*category];
                    if (n > counts.value(best) || (n == counts.value(best) && *category < best)) best = *category;
                }
        if (best.isEmpty() || json::text(json::at(master, "category")) == std::optional(best)) continue;
        co_await m_client.from(ApiConfig::supabaseDeckMastersTable()).update(oneColumn("category", best)).eq(QStringLiteral("id"), id).execute();
    }
}

QCoro::Task<> JobRunner::applyMasterDomains(std::shared_ptr<Context> ctx, MasterDomainApplyJob job) {
    if (!job.mapping) throw JobFailure(QStringLiteral("The job's request has no domain mapping."));
    const qint64 total = job.mapping->size();
    qint64 i = 0;
    for (const auto& entry : *job.mapping) {
        const QString& from = entry.first;
        const std::optional<QString>& target = entry.second;
        ++i;
        step(*ctx, i, total, QStringLiteral("Domain %1 of %2").arg(i).arg(total));
        if (!target || from.trimmed().isEmpty()) continue;
        co_await m_client.from(ApiConfig::supabaseDeckMastersTable())
            .update(oneColumn("domain", *target))
            .eq(QStringLiteral("domain"), from)
            .execute();
    }
}
