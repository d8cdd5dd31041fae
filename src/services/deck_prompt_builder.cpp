/*
 * Turns a deck request, the cards that already exist and the two languages' display profiles into
 * one plain-text prompt that asks for flashcards as JSON. buildFlashcardPrompt() assembles the
 * text from top to bottom; the other functions each prepare a fragment, and give nothing when
 * their input holds nothing to say. Ruby needs text in several places, so buildRubySpec() returns
 * it in pieces that are spliced in where each belongs. No state is kept between calls: the prompt
 * depends on the arguments alone.
 */
#include "services/deck_prompt_builder.h"

#include <QStringList>

namespace {

// An absent profile counts as not using ruby. A true answer therefore also proves that the profile
// holds a value, which buildRubySpec() relies on when it dereferences it.
bool usesRuby(const std::optional<LanguageDisplayProfile>& profile) {
    return profile && profile->usesRuby();
}

// Line breaks and runs of spaces become single spaces, so that a card with a multi-line answer
// still takes one numbered line in the list of existing cards.
QString oneLine(const QString& text) {
    return text.simplified();
}

}  // namespace

// Makes each non-blank line a bullet: "short\n\n- no slang" becomes "- short\n- no slang". A line
// that already starts with a dash keeps its own form. Absent rules and rules of blank lines alone
// both give none, so the caller never writes a heading with nothing under it.
std::optional<QString> DeckPromptBuilder::normalizeRules(const std::optional<QString>& rules) {
    if (!rules) return std::nullopt;
    QStringList lines;
    for (const QString& raw : rules->split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        lines << (line.startsWith(u'-') ? line : QStringLiteral("- ") + line);
    }
    if (lines.isEmpty()) return std::nullopt;
    return lines.join(u'\n');
}

// The text starts and ends with a line break of its own; the caller adds one more after it. Cards
// are taken from the front of the list, numbered from 1.
QString DeckPromptBuilder::buildExistingCardsSection(const QList<FlashcardDraft>& cards) {
    if (cards.isEmpty()) return {};
    QString section = QStringLiteral("\nExisting cards (do not repeat):\n");
    const qsizetype shown = qMin(cards.size(), kExistingCardsShown);
    for (qsizetype i = 0; i < shown; ++i) {
        section += QString::number(i + 1) + QStringLiteral(". Q: ") + oneLine(cards[i].question) +
                   QStringLiteral(" | A: ") + oneLine(cards[i].answer) + u'\n';
    }
    // Tells the model that the list is cut short: with three cards more than the cap, the line
    // reads "...and 3 more cards not shown."
    if (cards.size() > kExistingCardsShown) {
        section += QStringLiteral("...and ") + QString::number(cards.size() - kExistingCardsShown) +
                   QStringLiteral(" more cards not shown.\n");
    }
    return section;
}

// When neither side uses ruby the spec stays empty, and appending its pieces leaves the prompt
// without a mention of readings. Otherwise each side that uses ruby adds its own instructions,
// JSON fields and constraints.
DeckPromptBuilder::RubyPromptSpec DeckPromptBuilder::buildRubySpec(
    const std::optional<LanguageDisplayProfile>& questionProfile,
    const std::optional<LanguageDisplayProfile>& answerProfile, bool hasAnswerLanguage) {
    const bool question = usesRuby(questionProfile);
    const bool answer = usesRuby(answerProfile);
    if (!question && !answer) return {};

    // `side` is both the word used in the sentences and the prefix of the JSON keys ("question"
    // gives "question_reading"), so it must match the keys written by `fields`. It must not be
    // empty, as its first letter is read to capitalise it.
    const auto sideLines = [](const LanguageDisplayProfile& profile, const QString& side) {
        QString lines;
        const QString Side = side.at(0).toUpper() + side.mid(1);
        lines += QStringLiteral("- ") + Side + QStringLiteral(" language uses ruby readings. Provide \"") + side +
                 QStringLiteral("_reading\" and \"") + side + QStringLiteral("_ruby\".\n");
        if (profile.readingSystem && !profile.readingSystem->isEmpty()) {
            lines += QStringLiteral("- Use ") + *profile.readingSystem + QStringLiteral(" readings for the ") + side +
                     QStringLiteral(".\n");
        } else {
            lines += QStringLiteral("- Use the correct reading system for the ") + side + QStringLiteral(" language.\n");
        }
        // The hint is placed straight after "Segment readings", so it has to read as the rest of
        // that sentence.
        if (profile.rubySegmentHint && !profile.rubySegmentHint->isEmpty()) {
            lines += QStringLiteral("- Segment readings ") + *profile.rubySegmentHint + QStringLiteral(" for the ") +
                     side + QStringLiteral(".\n");
        } else {
            lines += QStringLiteral("- Segment readings by character or morpheme, keeping alignment clear.\n");
        }
        return lines;
    };
    // Every line ends with a comma, so these fields must be followed by another key: "answer"
    // comes after the question's, "image_prompt" after the answer's.
    const auto fields = [](const QString& side) {
        return QStringLiteral("      \"") + side + QStringLiteral("_reading\": \"...\",\n") + QStringLiteral("      \"") +
               side + QStringLiteral("_ruby\": [{\"base\": \"...\", \"reading\": \"...\"}],\n");
    };
    const auto constraints = [](const QString& side) {
        return QStringLiteral("- Provide ") + side + QStringLiteral("_ruby segments aligned to the ") + side +
               QStringLiteral(" text.\n- ") + side + QStringLiteral("_reading must be the full reading string.\n");
    };

    RubyPromptSpec spec;
    QString instructions = QStringLiteral(
        "Reading annotations:\n"
        "- If a language uses ruby readings, include a full reading string and per-segment readings.\n");
    if (question) instructions += sideLines(*questionProfile, QStringLiteral("question"));
    if (answer) instructions += sideLines(*answerProfile, QStringLiteral("answer"));
    if (hasAnswerLanguage) instructions += QStringLiteral("- Only include ruby fields for the language that requires readings.\n");
    // Drops the last line break, since the caller puts its own blank line between the instructions
    // and the JSON shape.
    spec.instructions = instructions.trimmed();
    if (question) {
        spec.questionFields = fields(QStringLiteral("question"));
        spec.constraints += constraints(QStringLiteral("question"));
    }
    if (answer) {
        spec.answerFields = fields(QStringLiteral("answer"));
        spec.constraints += constraints(QStringLiteral("answer"));
    }
    return spec;
}

QString DeckPromptBuilder::buildFlashcardPrompt(const DeckRequest& request, const QList<FlashcardDraft>& existingCards,
                                                const std::optional<LanguageDisplayProfile>& questionProfile,
                                                const std::optional<LanguageDisplayProfile>& answerProfile) {
    const QString trimmedLanguage = request.language.trimmed();
    // A blank language falls back to English, so the language lines below always name one.
    const QString language = trimmedLanguage.isEmpty() ? QStringLiteral("English") : trimmedLanguage;
    // Absent and blank answer languages are treated alike: the deck then has one language for both
    // sides.
    const QString answerLanguage = request.answerLanguage.value_or(QString()).trimmed();
    const bool hasAnswerLanguage = !answerLanguage.isEmpty();
    const bool extending = !existingCards.isEmpty();
    const RubyPromptSpec ruby = buildRubySpec(questionProfile, answerProfile, hasAnswerLanguage);

    QString prompt;
    prompt += QStringLiteral("Create ") + QString::number(request.cardCount) + QStringLiteral(" flashcards.\nTopic: ") +
              request.topic + u'\n';

    if (hasAnswerLanguage) {
        prompt += QStringLiteral("Question language: ") + language + QStringLiteral("\nAnswer language: ") +
                  answerLanguage + QStringLiteral("\nAudio text should be in ") + language;
    } else {
        prompt += QStringLiteral("Language: ") + language +
                  QStringLiteral(" (use this for question, answer, and audio_text)");
    }
    // Added whether or not the part before it wrote anything, as after the later parts: an omitted
    // part leaves a blank line.
    prompt += u'\n';

    const QString focus = request.focus.value_or(QString()).trimmed();
    prompt += focus.isEmpty() ? QStringLiteral("Focus: General understanding with short, practical prompts.")
                              : QStringLiteral("Focus: ") + focus;
    prompt += u'\n';

    const QString imageStyle = request.imageStyle.value_or(QString()).trimmed();
    if (!imageStyle.isEmpty()) {
        prompt += QStringLiteral("Image style: ") + imageStyle + QStringLiteral(" (apply to image_prompt fields).");
    }
    prompt += u'\n';

    if (extending) prompt += QStringLiteral("These must be brand-new cards that do not repeat or paraphrase existing ones.");
    prompt += u'\n';

    prompt += buildExistingCardsSection(existingCards) + u'\n';

    if (const auto rules = normalizeRules(request.formatRules)) prompt += QStringLiteral("Format rules:\n") + *rules;
    prompt += u'\n';

    // The skill is asked for here, shown in the JSON shape and required in the constraints; all
    // three hang on the same flag and must change together.
    if (request.autoSkillCategory) {
        prompt += request.mirrorCards
                      ? QStringLiteral("Skill: Choose a single category (e.g., Vocabulary, Grammar, Conversation, "
                                       "Pronunciation, Culture) and return it as \"skill\".")
                      : QStringLiteral("Skill: Choose a single category label for the topic and return it as \"skill\".");
    }
    prompt += u'\n';

    prompt += ruby.instructions;
    prompt += QStringLiteral("\n\nReturn JSON with this shape:\n{\n");
    if (request.autoSkillCategory) prompt += QStringLiteral("  \"skill\": \"...\",\n");
    prompt += QStringLiteral("  \"cards\": [\n    {\n      \"question\": \"...\",\n");
    prompt += ruby.questionFields;
    prompt += QStringLiteral("      \"answer\": \"...\",\n");
    prompt += ruby.answerFields;
    prompt += QStringLiteral(
        "      \"image_prompt\": \"...\",\n"
        "      \"audio_text\": \"...\"\n"
        "    }\n"
        "  ]\n"
        "}\n"
        "\n"
        "Constraints:\n"
        "- Keep questions and answers concise.\n"
        "- Provide vivid image prompts grounded in the topic.\n"
        "- Image prompts must depict the term directly and unambiguously.\n"
        "- Image prompts must not include any text, labels, letters, numbers, or watermarks.\n");
    // Continues the bullet list above: that list and these pieces both end with a line break, so
    // no separator is needed.
    prompt += ruby.constraints;
    if (request.autoSkillCategory) prompt += QStringLiteral("- Include a top-level \"skill\" field with the chosen skill category.\n");
    prompt += u'\n';
    prompt += request.mirrorCards ? QStringLiteral("- Audio text must match the question term exactly.\n")
                                  : QStringLiteral("- Audio text should be a natural spoken answer.\n");
    // Needed only with two languages; with one, the language line near the top already covers
    // every field.
    if (hasAnswerLanguage) {
        prompt += QStringLiteral("- Write questions only in ") + language + QStringLiteral(".\n- Write answers only in ") +
                  answerLanguage + QStringLiteral(".\n- Do not mix languages or include translations in the same field.\n");
    }
    prompt += u'\n';
    if (extending) prompt += QStringLiteral("- Avoid repeating or paraphrasing existing cards; cover new examples or subtopics.\n");
    prompt += u'\n';
    return prompt;
}
