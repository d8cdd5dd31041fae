#pragma once
// The rules behind the catalogue's language-master and domain maintenance: the domain statistics
// sent to the label clean-up, the relabelling map taken from its answer, the request of each
// maintenance job, the limits they send, and the delete that empties the domain cache of one
// language and skill.

#include "models/admin_advisor_models.h"
#include "platform/json.h"
#include "supabase/postgrest_query.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace language_masters_rules {

inline constexpr qint64 kDefaultLimit = 200;
inline constexpr qint64 kDefaultStatsLimit = 300;
inline constexpr qint64 kDomainBackfillMin = 1;
inline constexpr qint64 kDomainBackfillMax = 2000;
inline constexpr int kMaxSamples = 4;

// One distinct domain while the statistics are gathered.
struct DomainStatAccumulator {
    QString domain;
    qint64 count = 0;
    QStringList samples;
    QSet<QString> seenTopics;

    // Counts the master even without a topic; keeps the first four distinct topics.
    void addTopic(const std::optional<QString>& topic);
};

// Rows of the masters table ("domain", "topic"), newest first: one entry per domain (compared as a
// normalised category path, ignoring case), largest count first. Blank domains are skipped.
QList<MasterDomainStat> buildDomainStats(const Json& rows);

// The old label to new label map of a clean-up answer, in first-insertion order: sources resolved
// to the label the statistics hold, changes that differ only in case dropped, a later mapping of
// the same source replacing the value.
QList<std::pair<QString, QString>> resolveDomainMapping(const QList<MasterDomainStat>& stats,
                                                        const MasterDomainNormalization& normalization);

// A limit field's value: `fallback` for an empty field, the label's whole-number message for
// anything else that is not a whole number. With a range the value is clamped into it; without,
// any whole number is taken as typed (the job's worker and the statistics read decide what it means).
qint64 readLimit(const QString& text, qint64 fallback, std::optional<std::pair<qint64, qint64>> clamp = std::nullopt);

Json languageBackfillRequest(qint64 limit, bool generateAudio, const QStringList& targets, bool seedMissingMasters);
Json languageRegenerateRequest(qint64 limit, bool generateAudio, const QStringList& targets, bool includeGrammar,
                               bool autoOverride);
Json categorySyncRequest(qint64 limit);
Json domainApplyRequest(const QList<std::pair<QString, QString>>& mapping);
Json domainBackfillRequest(qint64 limit, bool missingOnly);
Json domainResetRequest(qint64 limit, const QString& language, const QString& skill);

// Deletes the cached domains of one language and skill and asks for their ids back.
PostgrestQuery domainResetDelete(SupabaseClient* client, const QString& language, const QString& skill);

// The question the reset asks before deleting anything.
QString resetQuestion(const QString& language, const QString& skill);

}  // namespace language_masters_rules
