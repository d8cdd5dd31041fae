/*
 * Refuses an oversized Browse search with a ready-made error, reading nothing but the call's
 * arguments and the configured limits. checkCall picks out the calls that carry a search text and
 * hands that text to checkText, which returns the first limit exceeded.
 */
#include "browse_search_bounds.h"

#include "platform/json.h"

#include <QRegularExpression>

namespace browse_search {

namespace {

pgrst::RestError refusal(const QString& message) {
    return pgrst::RestError{400, "22023", message, {}, QStringLiteral("Search with fewer and shorter words.")};
}

// Characters as a reader counts them (code points, not UTF-16 units).
qsizetype characters(QStringView text) {
    // A surrogate pair is counted once, by its high half: "a" followed by an emoji is three UTF-16
    // units but two characters.
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (!text.at(i).isLowSurrogate()) ++n;
    return n;
}

}  // namespace

bool takesSearch(const QString& function) {
    return function == QLatin1String("browse_decks_by_category") || function == QLatin1String("browse_goal_index");
}

std::optional<pgrst::RestError> checkText(const QString& search, const GatewayConfig& config) {
    // The total is checked first, so only text of bounded length is split. Separators count
    // towards it, and a value equal to a limit passes.
    const qsizetype length = characters(search);
    if (length > config.browseSearchMaxChars)
        return refusal(QStringLiteral("The search is %1 characters long; at most %2 are allowed.")
                           .arg(length)
                           .arg(config.browseSearchMaxChars));
    static const QRegularExpression separators(QStringLiteral("[\\s>]+"));
    // Empty parts are dropped, so "Art > Music" is two words and an empty search has none and
    // passes.
    const QStringList words = search.split(separators, Qt::SkipEmptyParts);
    if (words.size() > config.browseSearchMaxWords)
        return refusal(QStringLiteral("The search has %1 words; at most %2 are allowed.").arg(words.size()).arg(config.browseSearchMaxWords));
    for (const QString& word : words) {
        const qsizetype wordLength = characters(word);
        if (wordLength > config.browseSearchMaxWordChars)
            return refusal(QStringLiteral("A word of the search is %1 characters long; at most %2 are allowed.")
                               .arg(wordLength)
                               .arg(config.browseSearchMaxWordChars));
    }
    return std::nullopt;
}

std::optional<pgrst::RestError> checkCall(const QString& function, const Json& args, const GatewayConfig& config) {
    if (!takesSearch(function) || !args.is_object()) return std::nullopt;
    const std::optional<QString> search = json::text(json::at(args, "search"));
    // Without a text there is nothing to measure, so the call goes on.
    if (!search) return std::nullopt;
    return checkText(*search, config);
}

}  // namespace browse_search
