#include "services/deck_generation_steps.h"

#include "utils/category_path.h"
#include "utils/id_generator.h"

#include <QStringList>

namespace {

bool sameText(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

qsizetype indexIgnoringCase(const QStringList& segments, const QString& wanted) {
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (sameText(segments[i], wanted)) return i;
    }
    return -1;
}

}  // namespace

QList<FlashcardDraft> mirrorCards(const QList<FlashcardDraft>& cards) {
    if (cards.isEmpty()) return cards;
    QList<FlashcardDraft> mirrored;
    mirrored.reserve(cards.size() * 2);
    for (const FlashcardDraft& card : cards) {
        mirrored.append(card);
        FlashcardDraft twin = card;
        twin.id = IdGenerator::next();
        twin.question = card.answer;
        twin.questionRuby = card.answerRuby;
        twin.answer = card.question;
        twin.answerRuby = card.questionRuby;
        twin.questionReading = card.answerReading ? card.answerReading : card.questionReading;
        twin.answerReading = card.questionReading ? card.questionReading : card.answerReading;
        mirrored.append(std::move(twin));
    }
    return mirrored;
}

std::optional<QString> applySkillToCategory(const DeckRequest& request, const std::optional<QString>& skill,
                                            const std::optional<QString>& domain) {
    QString path = CategoryPath::normalize(request.category.value_or(QString()));
    const QString normalizedSkill = CategoryPath::normalize(skill.value_or(QString()));
    if (!request.autoSkillCategory || normalizedSkill.isEmpty()) {
        if (!path.isEmpty()) return path;
        return request.category;
    }

    const QString lang = CategoryPath::normalize(request.language);
    const QString topic = CategoryPath::normalize(request.topic);
    if (path.isEmpty()) {
        const QString topicSegment = topic.isEmpty() ? request.topic : topic;
        path = request.mirrorCards
                   ? CategoryPath::join({QStringLiteral("Languages"), lang.isEmpty() ? request.language : lang, topicSegment})
                   : CategoryPath::join({QStringLiteral("Study"), topicSegment});
    }

    QStringList segments = CategoryPath::parse(path);
    if (segments.isEmpty()) return path;

    if (indexIgnoringCase(segments, normalizedSkill) < 0) {
        if (request.mirrorCards && segments.size() >= 2 && sameText(segments[0], QStringLiteral("languages")) &&
            !lang.isEmpty() && sameText(segments[1], lang)) {
            segments.insert(2, normalizedSkill);
        } else if (request.mirrorCards) {
            segments.append(normalizedSkill);
        } else if (sameText(segments[0], QStringLiteral("study"))) {
            segments.insert(1, normalizedSkill);
        } else {
            segments.append(normalizedSkill);
        }
    }

    const QString normalizedDomain = CategoryPath::normalize(domain.value_or(QString()));
    if (!normalizedDomain.isEmpty()) {
        const bool present = indexIgnoringCase(segments, normalizedDomain) >= 0;
        const qsizetype k = indexIgnoringCase(segments, normalizedSkill);
        if (k >= 0 && k + 1 < segments.size()) {
            const QString& next = segments[k + 1];
            const bool protectedSegment = sameText(next, normalizedDomain) || (!topic.isEmpty() && sameText(next, topic));
            if (!protectedSegment) segments.removeAt(k + 1);
        }
        if (!present) {
            if (k >= 0) {
                segments.insert(k + 1, normalizedDomain);
            } else {
                segments.append(normalizedDomain);
            }
        }
    }

    if (!normalizedDomain.isEmpty() && !topic.isEmpty() && !segments.isEmpty() && sameText(segments.last(), topic)) {
        segments.removeLast();
    }
    return CategoryPath::join(segments);
}
