// Language variants of master decks.
//
// A master groups the language variants of one deck: catalogue decks whose "master_id" names it,
// one per language. The backfill makes the variants a master lacks among the target languages;
// the regeneration rebuilds the cards of the variants it has in those languages (to mend decks
// written in the wrong language). Variants are text (and, when asked, audio) decks made by the
// generation pipeline from the settings of the master's own-language deck; they get no pictures.
// Grammar masters only get variants in languages whose grammar support entry does not refuse the
// master's domain and whose topic no exclusion blocks.

#include "job_runner.h"
#include "job_support.h"

#include "services/api_config.h"
#include "services/supabase_deck_service.h"
#include "supabase/supabase_client.h"
#include "utils/category_path.h"

#include <QSet>

using namespace jobwork;

namespace {

// Comparison form of a name: " German" and "german" come out equal. Lookups and comparisons here
// use it, while the rows written keep the spelling they were given.
QString folded(const QString& text) { return text.trimmed().toCaseFolded(); }

// The zero character keeps the parts apart; without it "ab" with "c" and "a" with "bc" would give
// the same key.
QString grammarKey(const QString& language, const QString& domain) { return folded(language) + QChar(0) + folded(domain); }

// Built on grammarKey so that loadGrammarRules, which stores these keys, and
// GrammarRules::excludes, which looks them up, fold the three parts alike. Change both sides
// together.
QString overrideKey(const QString& language, const QString& domain, const QString& topic) {
    return grammarKey(language, domain) + QChar(0) + folded(topic);
}

// Filled once by loadGrammarRules and only read after that. A default-made one supports nothing
// and excludes nothing, so it must not be asked about a grammar master before it is loaded.
struct GrammarRules {
    QHash<QString, bool> support;  // language and domain → supported
    QSet<QString> excluded;        // language, domain and topic of a grammar exclusion

    // Refused when an entry says so, or when the language has no entry for the domain at all.
    bool supports(const QString& language, const QString& domain) const {
        return support.value(grammarKey(language, domain), false);
    }
    bool excludes(const QString& language, const QString& domain, const QString& topic) const {
        return excluded.contains(overrideKey(language, domain, topic));
    }
};

// Either sign is enough: the skill, or a "grammar" segment at any depth of the category. Missing
// columns read as empty text, so a master with neither is treated as an ordinary one.
bool isGrammarMaster(const Json& master) {
    if (folded(json::text(json::at(master, "skill")).value_or(QString())) == QLatin1String("grammar")) return true;
    const QStringList segments = CategoryPath::parse(json::text(json::at(master, "category")).value_or(QString()));
    return std::any_of(segments.begin(), segments.end(), [](const QString& s) { return folded(s) == QLatin1String("grammar"); });
}

// A column without text gives an empty string, so callers test for emptiness and never for null.
QString masterText(const Json& master, const char* key) { return json::text(json::at(master, key)).value_or(QString()).trimmed(); }

// One deck a master language job makes or remakes.
struct VariantWork {
    // A copy of the master's row, so the item stays whole when the loop that gathered it moves on.
    Json master;
    QString language;
    // Empty only when the backfill meets a master without any decks. The regeneration sets it on
    // every item and dereferences it unchecked.
    std::optional<DeckDraft> deck;  // the deck remade, or the one a new variant follows
    // The number to ask the generator for, already worked out by variantCardCount, not the count
    // stored on the deck's row.
    qint64 cardCount = 0;
};

}  // namespace

// Moves a category to another language by replacing each whole segment that equals `from`,
// ignoring case and outer spaces. Segments Spanish, Verbs taken from "spanish" to "French" become
// French, Verbs; a segment such as "Spanish verbs" is left alone.
std::optional<QString> JobRunner::categoryForLanguage(const std::optional<QString>& category, const QString& from,
                                                      const QString& to) {
    if (!category) return std::nullopt;
    QStringList segments = CategoryPath::parse(*category);
    // A blank `from` replaces nothing; without this test it would match a blank segment and put
    // the target language there.
    for (QString& segment : segments)
        if (!from.trimmed().isEmpty() && folded(segment) == folded(from)) segment = to.trimmed();
    const QString joined = CategoryPath::normalize(CategoryPath::join(segments));
    // A path that normalizes to nothing is reported as no category, so callers don't have to tell
    // an empty one from a missing one.
    if (joined.isEmpty()) return std::nullopt;
    return joined;
}

namespace {

// Reads the support entries, then the exclusions. An answer that is not an array leaves its part
// empty: without support entries every grammar variant is refused, without exclusions no topic is
// blocked.
QCoro::Task<GrammarRules> loadGrammarRules(SupabaseClient& client) {
    GrammarRules rules;
    const Json support = co_await client.from(ApiConfig::supabaseGrammarDomainsTable())
                             .select(QStringLiteral("language,domain,supported"))
                             .limit(10000)
                             .execute();
    // Only an explicit false marks a pair as unsupported; a row whose "supported" is null still
    // counts as support. When two rows fold to the same key, the later one replaces the earlier.
    if (support.is_array())
        for (const Json& row : support)
            rules.support.insert(grammarKey(json::text(json::at(row, "language")).value_or(QString()),
                                            json::text(json::at(row, "domain")).value_or(QString())),
                                 json::at(row, "supported") != Json(false));
    const Json overrides = co_await client.from(ApiConfig::supabaseGrammarTopicOverridesTable())
                               .select(QStringLiteral("language,domain,topic"))
                               .limit(10000)
                               .execute();
    if (overrides.is_array())
        for (const Json& row : overrides)
            rules.excluded.insert(overrideKey(json::text(json::at(row, "language")).value_or(QString()),
                                              json::text(json::at(row, "domain")).value_or(QString()),
                                              json::text(json::at(row, "topic")).value_or(QString())));
    co_return rules;
}

// Oldest masters first, so when there are more than `limit` it is the newest that are left out of
// the run.
QCoro::Task<Json> loadMasters(SupabaseClient& client, qint64 limit) {
    co_return co_await client.from(ApiConfig::supabaseDeckMastersTable())
        .select(QStringLiteral("id,topic,skill,language,category,domain,image_style,card_count"))
        .order(QStringLiteral("created_at"), true)
        .limit(limit)
        .execute();
}

// A master's decks as read, each with its stored card count. (Kept out of the coroutines: GCC 12
// mishandles braced temporaries in coroutine frames.)
QList<std::pair<DeckDraft, qint64>> parseVariants(const Json& rows) {
    QList<std::pair<DeckDraft, qint64>> out;
    if (rows.is_array())
        for (const Json& row : rows) {
            const QString id = json::text(json::at(row, "id")).value_or(QString());
            // Rows without an id are dropped, because the id is what later writes use to find the
            // deck. A missing card count becomes 0, which variantCardCount reads as unknown.
            if (!id.isEmpty())
                out.append({SupabaseDeckService::parseDeckRow(row, id), json::integer(json::at(row, "card_count")).value_or(0)});
        }
    return out;
}

// The master's decks, oldest first.
QCoro::Task<QList<std::pair<DeckDraft, qint64>>> loadVariants(SupabaseClient& client, const QString& masterId) {
    // The order matters to the backfill, which takes the first entry as the oldest deck when none
    // is in the master's own language.
    const Json rows = co_await client.from(ApiConfig::supabaseDecksTable())
                          .select()
                          .eq(QStringLiteral("master_id"), masterId)
                          .order(QStringLiteral("created_at"), true)
                          .limit(500)
                          .execute();
    co_return parseVariants(rows);
}

// Filling the item in a plain function keeps a braced VariantWork out of the calling coroutines,
// where GCC 12 mishandles such temporaries.
VariantWork variantWork(const Json& master, const QString& language, const std::optional<DeckDraft>& deck, qint64 cardCount) {
    VariantWork item;
    item.master = master;
    item.language = language;
    item.deck = deck;
    item.cardCount = cardCount;
    return item;
}

// A new master for the decks of one topic, from one of them.
Json masterRowFor(const Json& deck, const QString& topic) {
    Json row = Json::object();
    row["topic"] = topic;
    for (const char* key : {"language", "category", "image_style", "card_count"}) row[key] = json::at(deck, key);
    const QStringList segments = CategoryPath::parse(json::text(json::at(deck, "category")).value_or(QString()));
    // The skill is taken from the segment before the last: for segments A, B, C it is B. A
    // category of fewer than two segments leaves the column out of the row.
    if (segments.size() >= 2) row["skill"] = segments[segments.size() - 2];
    return row;
}

// Language, skill, domain and topic form the conflict key of the upsert in
// regenerateMasterLanguages, so all four must be set here. The language keeps the deck's spelling;
// loadGrammarRules folds it when the row is read back.
Json grammarExclusion(const Json& master, const QString& language) {
    Json exclusion = Json::object();
    exclusion["language"] = language;
    exclusion["skill"] = "Grammar";
    exclusion["domain"] = masterText(master, "domain");
    exclusion["topic"] = masterText(master, "topic");
    exclusion["master_id"] = masterText(master, "id");
    exclusion["reason"] = QStringLiteral("No grammar support for %1 / %2.").arg(language, masterText(master, "domain"));
    return exclusion;
}

// Cards to ask for: the deck's own request, halved again for a mirrored deck's stored count.
qint64 variantCardCount(const Json& master, const std::optional<DeckDraft>& deck, qint64 storedCount) {
    // Sources in order of trust: the count the deck was requested with, its stored count, the
    // master's count, then the configured default. Each is used only when above zero.
    if (deck && deck->generationSettings && deck->generationSettings->cardCount > 0) return deck->generationSettings->cardCount;
    const bool mirrored = deck && deck->generationSettings && deck->generationSettings->mirrorCards;
    // A mirrored deck stores two cards for each one asked for: 20 stored means asking for 10. The
    // lower bound keeps a stored count of 1 from becoming a request for 0.
    if (storedCount > 0) return mirrored ? std::max<qint64>(1, storedCount / 2) : storedCount;
    const qint64 masterCount = json::integer(json::at(master, "card_count")).value_or(0);
    return masterCount > 0 ? masterCount : ApiConfig::generatorCardCountDefault();
}

}  // namespace

// Generates one deck and reports it as step `index` of `total`. The context makes its pipeline on
// the first call and hands the same one back for each later deck of the job.
QCoro::Task<DeckGenerationResult> JobRunner::generateVariant(std::shared_ptr<Context> ctx, DeckRequest request, qint64 index,
                                                             qint64 total) {
    // The pipeline's own steps are the stages of one deck; the job's steps are its decks.
    DeckGenerationService& generation = ctx->newPipeline(m_domains);
    // The callback below holds this reference; the `ctx` parameter in the coroutine's frame keeps
    // the context alive for as long as the generation is awaited.
    Context& c = *ctx;
    const QString prefix = QStringLiteral("%1 · %2: ").arg(request.language, request.topic);
    // A named callback: GCC 12 may destroy a temporary of an awaited call twice.
    const GenerationProgressCallback onProgress = [this, &c, index, total, prefix](const GenerationProgress& p) {
        // The pipeline counts its own stages, so the copy gets the deck's position instead.
        // Without that the job's progress would start over with every deck.
        GenerationProgress step = p;
        step.message = prefix + (p.message.isEmpty() ? label(p.stage) : p.message);
        step.stepIndex = index;
        step.stepTotal = total;
        report(c, step);
    };
    DeckGenerationResult result = co_await generation.generateDeck(request, onProgress);
    // Checked before the result is handed back, so a run canceled during generation ends here and
    // its caller does not publish the deck.
    throwIfCanceled(*ctx);
    co_return result;
}

// Finds each deck's master in three places, cheapest first: those already met in this run, the
// masters table, then a newly inserted row. Only then is the deck linked to it.
QCoro::Task<> JobRunner::seedMissingMasters(std::shared_ptr<Context> ctx, qint64 limit) {
    // Published decks without a master get one, shared by the decks of one topic (an existing
    // master of exactly that topic when there is one).
    const Json decks = co_await m_client.from(ApiConfig::supabaseDecksTable())
                           .select(QStringLiteral("id,topic,language,category,image_style,card_count"))
                           .is(QStringLiteral("master_id"), Json(nullptr))
                           .eq(QStringLiteral("visibility"), QStringLiteral("public"))
                           .order(QStringLiteral("created_at"), true)
                           .limit(limit)
                           .execute();
    if (!decks.is_array()) co_return;
    // Keyed by folded topic, so "Food" and "food" met in one run share a master, although the
    // table lookup below asks for the exact text.
    QHash<QString, QString> masterOfTopic;
    const qint64 total = qint64(decks.size());
    for (qint64 i = 0; i < total; ++i) {
        const Json& deck = decks[size_t(i)];
        const QString topic = json::text(json::at(deck, "topic")).value_or(QString()).trimmed();
        const QString deckId = json::text(json::at(deck, "id")).value_or(QString());
        // Without a topic there is nothing to group by, and without an id there is no row to link;
        // such a deck is passed over.
        if (topic.isEmpty() || deckId.isEmpty()) continue;
        step(*ctx, i + 1, total, QStringLiteral("Seeding masters: deck %1 of %2").arg(i + 1).arg(total));
        QString masterId = masterOfTopic.value(folded(topic));
        if (masterId.isEmpty()) {
            const Json existing = co_await m_client.from(ApiConfig::supabaseDeckMastersTable())
                                      .select(QStringLiteral("id"))
                                      .eq(QStringLiteral("topic"), topic)
                                      .limit(1)
                                      .execute();
            if (existing.is_array() && !existing.empty()) masterId = json::text(json::at(existing[0], "id")).value_or(QString());
        }
        if (masterId.isEmpty()) {
            const Json row = masterRowFor(deck, topic);
            const Json made = co_await m_client.from(ApiConfig::supabaseDeckMastersTable()).insert(row).select(QStringLiteral("id")).single().execute();
            masterId = json::text(json::at(made, "id")).value_or(QString());
            // Stops the job before an empty id could be remembered for the topic and written to
            // its decks.
            if (masterId.isEmpty()) throw JobFailure(QStringLiteral("A master deck could not be created."));
        }
        masterOfTopic.insert(folded(topic), masterId);
        // Only master_id is written. Each deck is linked as soon as its master is known, so after
        // a cancellation the linked decks drop out of the next run's null filter.
        co_await m_client.from(ApiConfig::supabaseDecksTable()).update(oneColumn("master_id", masterId)).eq(QStringLiteral("id"), deckId).execute();
        throwIfCanceled(*ctx);
    }
}

// Works in two passes: first it lists every missing pair of master and language, then it generates
// and publishes them one by one. Listing first gives the total that the progress is measured
// against.
QCoro::Task<> JobRunner::backfillMasterLanguages(std::shared_ptr<Context> ctx, MasterLanguageBackfillJob job, QString userId) {
    const QStringList targets = job.targets;
    if (targets.isEmpty()) throw JobFailure(QStringLiteral("The job names no target languages."));
    const qint64 limit = job.limit;
    const bool audio = job.generateAudio;
    // Has to come before the masters are read, so that new masters and freshly linked decks count
    // in this run. Here `limit` counts decks; in loadMasters it counts masters.
    if (job.seedMissingMasters) co_await seedMissingMasters(ctx, limit);

    const Json masters = co_await loadMasters(m_client, limit);
    const GrammarRules grammar = co_await loadGrammarRules(m_client);
    QList<VariantWork> work;
    if (masters.is_array())
        for (const Json& master : masters) {
            throwIfCanceled(*ctx);
            const QString masterId = masterText(master, "id");
            const auto variants = co_await loadVariants(m_client, masterId);
            QSet<QString> present;
            for (const auto& v : variants) present.insert(folded(v.first.language));
            // New variants follow the master's own-language deck, else its oldest.
            const std::pair<DeckDraft, qint64>* model = variants.isEmpty() ? nullptr : &variants.front();
            for (const auto& v : variants)
                if (folded(v.first.language) == folded(masterText(master, "language"))) {
                    model = &v;
                    break;
                }
            for (const QString& language : targets) {
                if (present.contains(folded(language))) continue;
                if (isGrammarMaster(master) && (!grammar.supports(language, masterText(master, "domain")) ||
                                                grammar.excludes(language, masterText(master, "domain"), masterText(master, "topic"))))
                    continue;
                // Copies the deck out, because `model` points into `variants`, which is gone at
                // the end of this master's turn while the work list lives on.
                const std::optional<DeckDraft> follow = model ? std::optional(model->first) : std::nullopt;
                work.append(variantWork(master, language, follow, variantCardCount(master, follow, model ? model->second : 0)));
            }
        }

    const qint64 total = work.size();
    // An empty list still reports one step, 1 of 1, so the job says why it made nothing.
    if (total == 0) step(*ctx, 1, 1, QStringLiteral("Every master has its languages"));
    for (qint64 i = 0; i < total; ++i) {
        const VariantWork& item = work[i];
        const QString masterId = masterText(item.master, "id");
        DeckRequest request;
        if (item.deck) {
            request = jobrequests::fromDeck(*item.deck);
        } else {
            request.topic = masterText(item.master, "topic");
            request.category = json::nonBlankText(json::at(item.master, "category"));
            request.imageStyle = json::nonBlankText(json::at(item.master, "image_style"));
            // The master's own language goes in first, as the one categoryForLanguage has to
            // replace below.
            request.language = masterText(item.master, "language");
            request.generateText = true;
        }
        // Must run before the language is overwritten: it needs the old one to find the segment to
        // replace. In the other order the new deck would stay filed under the old language.
        request.category = categoryForLanguage(request.category, request.language, item.language);
        request.language = item.language;
        // A voice belongs to its language; the pipeline picks the new language's own.
        request.voiceId.reset();
        request.cardCount = item.cardCount;
        request.generateImages = false;
        request.batchImageMode = false;
        request.generateAudio = audio;
        if (request.topic.isEmpty()) continue;

        const DeckGenerationResult result = co_await generateVariant(ctx, request, i + 1, total);
        DeckDraft deck = result.deck;
        deck.visibility = DeckVisibility::Public;
        // A new variant belongs to the owner of the deck it follows; the job's user gets it only
        // when there is no such deck or it names no owner.
        const QString owner = item.deck && item.deck->ownerId ? *item.deck->ownerId : userId;
        step(*ctx, i + 1, total, QStringLiteral("%1 · %2: publishing").arg(item.language, request.topic));
        const DeckUploadResult uploaded = co_await m_decks->uploadDeck(deck);
        // The owner and the master are set in a second write, since the row is found by the id
        // that the upload returns.
        Json link = ownerRow(owner);
        link["master_id"] = masterId;
        co_await m_client.from(ApiConfig::supabaseDecksTable()).update(link).eq(QStringLiteral("id"), uploaded.id).execute();
        queuePreview(uploaded.id, owner);
        throwIfCanceled(*ctx);
    }
}

// Gathers the existing variants in the wanted languages, then rebuilds them one after another.
// Unlike the backfill it makes no new decks, so a master without variants adds no work.
QCoro::Task<> JobRunner::regenerateMasterLanguages(std::shared_ptr<Context> ctx, MasterLanguageRegenerateJob job) {
    const QStringList targets = job.targets;
    if (targets.isEmpty()) throw JobFailure(QStringLiteral("The job names no target languages."));
    const qint64 limit = job.limit;
    const bool audio = job.generateAudio;
    const bool includeGrammar = job.includeGrammar;
    const bool autoOverride = job.autoOverride;
    QSet<QString> wanted;
    for (const QString& language : targets) wanted.insert(folded(language));

    const Json masters = co_await loadMasters(m_client, limit);
    // May stay empty: without includeGrammar the grammar masters are skipped before the rules are
    // asked.
    GrammarRules grammar;
    if (includeGrammar) grammar = co_await loadGrammarRules(m_client);
    QList<VariantWork> work;
    if (masters.is_array())
        for (const Json& master : masters) {
            throwIfCanceled(*ctx);
            const bool isGrammar = isGrammarMaster(master);
            if (isGrammar && !includeGrammar) continue;
            const QString domain = masterText(master, "domain");
            const QString topic = masterText(master, "topic");
            const QString masterId = masterText(master, "id");
            const auto variants = co_await loadVariants(m_client, masterId);
            for (const auto& v : variants) {
                const QString language = v.first.language;
                if (!wanted.contains(folded(language))) continue;
                if (isGrammar) {
                    // Tested before support, so a topic already excluded is passed over without
                    // writing its exclusion again.
                    if (grammar.excludes(language, domain, topic)) continue;
                    if (!grammar.supports(language, domain)) {
                        // Blocked rather than rebuilt: the topic is excluded for that language.
                        if (autoOverride) {
                            const Json exclusion = grammarExclusion(master, language);
                            co_await m_client.from(ApiConfig::supabaseGrammarTopicOverridesTable())
                                .upsert(exclusion, QStringLiteral("language,skill,domain,topic"))
                                .execute();
                        }
                        // An unsupported variant is skipped with or without autoOverride; that
                        // flag decides only whether the exclusion is recorded. The existing deck
                        // itself is not touched.
                        continue;
                    }
                }
                work.append(variantWork(master, language, v.first, variantCardCount(master, v.first, v.second)));
            }
        }

    const qint64 total = work.size();
    if (total == 0) step(*ctx, 1, 1, QStringLiteral("No variants in these languages"));
    for (qint64 i = 0; i < total; ++i) {
        const VariantWork& item = work[i];
        DeckRequest request = jobrequests::fromDeck(*item.deck);
        request.cardCount = item.cardCount;
        request.generateImages = false;
        request.batchImageMode = false;
        request.generateAudio = audio;
        const DeckGenerationResult result = co_await generateVariant(ctx, request, i + 1, total);
        // The deck keeps its row, owner and master; its cards are replaced.
        DeckDraft deck = *item.deck;
        // The settings and prompt log travel with the cards they produced; a later run takes its
        // card count from those settings when it is above zero.
        deck.cards = result.deck.cards;
        deck.generationSettings = result.deck.generationSettings;
        deck.promptLog = result.deck.promptLog;
        step(*ctx, i + 1, total, QStringLiteral("%1 · %2: publishing").arg(item.language, request.topic));
        co_await m_decks->syncDeck(deck);
        // Stops between decks: those already synced keep their new cards, and the rest keep their
        // old ones.
        throwIfCanceled(*ctx);
    }
}
