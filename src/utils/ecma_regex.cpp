#include "utils/ecma_regex.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <vector>

namespace {

constexpr int kUnits = 0x10000;
constexpr int kLongestCount = 65535;  // PCRE2's largest repetition count
constexpr int kDeepestNesting = 250;  // PCRE2's limit on nested parentheses
// A class that matches no character (PCRE2 reads "[]" otherwise), one unit for a quantifier.
constexpr const char* kNothing = "[^\\x{0}-\\x{10ffff}]";

// ECMAScript's Canonicalize for a case-insensitive match outside unicode mode: the upper case of
// a code unit when that is one code unit, except that nothing outside ASCII becomes ASCII.
struct CaseTable {
    std::vector<char16_t> canonical = std::vector<char16_t>(kUnits);
    std::vector<std::vector<char16_t>> members = std::vector<std::vector<char16_t>>(kUnits);  // by canonical unit

    CaseTable() {
        for (int c = 0; c < kUnits; ++c) {
            char16_t result = char16_t(c);
            if (c < 0xD800 || c > 0xDFFF) {
                const QString upper = QString(QChar(char16_t(c))).toUpper();
                if (upper.size() == 1 && !(c >= 128 && upper.at(0).unicode() < 128)) result = upper.at(0).unicode();
            }
            canonical[c] = result;
            members[result].push_back(char16_t(c));
        }
    }
};

const CaseTable& caseTable() {
    static const CaseTable table;
    return table;
}

// A set of code units.
using UnitSet = std::vector<bool>;

void addRange(UnitSet& set, int from, int to) {
    for (int c = from; c <= to; ++c) set[c] = true;
}

void addWhitespace(UnitSet& set) {
    for (const int c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF})
        set[c] = true;
    addRange(set, 0x2000, 0x200A);
}

void addWord(UnitSet& set) {
    addRange(set, '0', '9');
    addRange(set, 'A', 'Z');
    addRange(set, 'a', 'z');
    set['_'] = true;
}

// \d \D \s \S \w \W as a set; false for any other letter.
bool classEscapeSet(QChar letter, UnitSet& set) {
    UnitSet base(kUnits, false);
    switch (letter.toLower().unicode()) {
    case 'd': addRange(base, '0', '9'); break;
    case 's': addWhitespace(base); break;
    case 'w': addWord(base); break;
    default: return false;
    }
    if (letter.isUpper()) base.flip();
    for (int c = 0; c < kUnits; ++c)
        if (base[c]) set[c] = true;
    return true;
}

QString hex(int c) { return QStringLiteral("\\x{%1}").arg(c, 0, 16); }

// A PCRE2 class for the set; surrogate code units stand for the characters outside the basic
// plane that begin with them, the only way PCRE2 can meet them.
QString classFor(const UnitSet& set) {
    QString out;
    int ranges = 0;
    const auto add = [&](int from, int to) {
        out += from == to ? hex(from) : hex(from) + u'-' + hex(to);
        ++ranges;
    };
    for (int c = 0; c < kUnits;) {
        if (!set[c] || (c >= 0xD800 && c <= 0xDFFF)) {
            ++c;
            continue;
        }
        int end = c;
        while (end + 1 < kUnits && set[end + 1] && !(end + 1 >= 0xD800 && end + 1 <= 0xDFFF)) ++end;
        add(c, end);
        c = end + 1;
    }
    for (int high = 0xD800; high <= 0xDBFF;) {
        if (!set[high]) {
            ++high;
            continue;
        }
        int end = high;
        while (end + 1 <= 0xDBFF && set[end + 1]) ++end;
        add(0x10000 + (high - 0xD800) * 0x400, 0x10000 + (end - 0xD800) * 0x400 + 0x3FF);
        high = end + 1;
    }
    if (ranges == 0) return QString::fromLatin1(kNothing);
    return u'[' + out + u']';
}

// Every unit matched ignoring case by a unit of the set.
UnitSet caseClosed(const UnitSet& set) {
    const CaseTable& table = caseTable();
    UnitSet canon(kUnits, false);
    for (int c = 0; c < kUnits; ++c)
        if (set[c]) canon[table.canonical[c]] = true;
    UnitSet closed(kUnits, false);
    for (int c = 0; c < kUnits; ++c) closed[c] = canon[table.canonical[c]];
    return closed;
}

class Translator {
public:
    explicit Translator(const QString& source) : m_src(source) {}

    std::optional<QString> run() {
        if (!scanGroups()) return std::nullopt;
        disjunction();
        if (!m_failed && m_pos < m_src.size()) m_failed = true;  // a ")" without its "("
        if (m_failed) return std::nullopt;
        return m_out;
    }

private:
    // ---- reading -----------------------------------------------------------------------------

    bool atEnd() const { return m_pos >= m_src.size(); }
    QChar peek(qsizetype ahead = 0) const { return m_pos + ahead < m_src.size() ? m_src.at(m_pos + ahead) : QChar(); }
    bool lookingAt(QStringView text) const { return QStringView(m_src).mid(m_pos).startsWith(text); }
    static bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }
    static bool isHex(QChar c) { return isDigit(c) || (c.toLower() >= u'a' && c.toLower() <= u'f'); }
    static bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
    static bool isIdStart(QChar c) { return c == u'$' || c == u'_' || c.isLetter(); }
    static bool isIdPart(QChar c) {
        return isIdStart(c) || c.isDigit() || c.isMark() || c.category() == QChar::Punctuation_Connector ||
               c.unicode() == 0x200C || c.unicode() == 0x200D;
    }

    // The capturing groups of the whole pattern (a number escape is a back-reference only when a
    // group of that number exists anywhere), and the names of the named ones.
    bool scanGroups() {
        bool inClass = false;
        for (qsizetype i = 0; i < m_src.size(); ++i) {
            const QChar c = m_src.at(i);
            if (c == u'\\') {
                ++i;
            } else if (inClass) {
                if (c == u']') inClass = false;
            } else if (c == u'[') {
                inClass = true;
            } else if (c == u'(') {
                if (m_src.mid(i + 1, 1) != u"?") {
                    ++m_groups;
                } else if (m_src.mid(i + 2, 1) == u"<" && m_src.mid(i + 3, 1) != u"=" && m_src.mid(i + 3, 1) != u"!") {
                    const qsizetype close = m_src.indexOf(u'>', i + 3);
                    if (close < 0) return false;
                    const QString name = m_src.mid(i + 3, close - i - 3);
                    if (!validName(name) || m_names.contains(name)) return false;
                    m_names.insert(name, ++m_groups);
                }
            }
        }
        return true;
    }

    static bool validName(const QString& name) {
        if (name.isEmpty() || !isIdStart(name.at(0))) return false;
        return std::all_of(name.begin() + 1, name.end(), isIdPart);
    }

    // ---- grammar -----------------------------------------------------------------------------

    void disjunction() {
        alternative();
        while (!m_failed && peek() == u'|') {
            ++m_pos;
            m_out += u'|';
            alternative();
        }
    }

    void alternative() {
        while (!m_failed && !atEnd() && peek() != u'|' && peek() != u')') term();
    }

    void term() {
        const QChar c = peek();
        // Assertions, which take no quantifier.
        if (c == u'^' || c == u'$' || lookingAt(u"\\b") || lookingAt(u"\\B")) {
            if (c == u'^') m_out += u'^';
            else if (c == u'$') m_out += QStringLiteral("\\z");
            else m_out += m_src.mid(m_pos, 2);
            m_pos += c == u'\\' ? 2 : 1;
            if (quantifierAhead()) m_failed = true;
            return;
        }
        if (lookingAt(u"(?<=") || lookingAt(u"(?<!")) {
            m_out += m_src.mid(m_pos, 4);
            m_pos += 4;
            group();
            if (!m_failed && quantifierAhead()) m_failed = true;
            return;
        }
        if (lookingAt(u"(?=") || lookingAt(u"(?!")) {
            // May be repeated: a group around it takes the quantifier.
            m_out += QStringLiteral("(?:") + m_src.mid(m_pos, 3);
            m_pos += 3;
            group();
            m_out += u')';
        } else if (lookingAt(u"(?:")) {
            m_out += QStringLiteral("(?:");
            m_pos += 3;
            group();
        } else if (lookingAt(u"(?<")) {
            m_pos = m_src.indexOf(u'>', m_pos) + 1;  // the name was read by scanGroups
            m_out += u'(';
            group();
        } else if (lookingAt(u"(?")) {
            m_failed = true;
        } else if (c == u'(') {
            ++m_pos;
            m_out += u'(';
            group();
        } else if (c == u'[') {
            characterClass();
        } else if (c == u'.') {
            ++m_pos;
            m_out += QStringLiteral("[^\\n\\r\\x{2028}\\x{2029}]");
        } else if (c == u'*' || c == u'+' || c == u'?' || bracedQuantifierAt(m_pos)) {
            m_failed = true;  // nothing to repeat
        } else if (c == u'\\') {
            atomEscape();
        } else {
            literal();
        }
        if (!m_failed) quantifier();
    }

    // The rest of a group whose opening was written: its disjunction and ")". Groups nest no
    // deeper than PCRE2 takes them (so neither does the reading here recurse without end).
    void group() {
        if (++m_depth > kDeepestNesting) {
            m_failed = true;
            return;
        }
        disjunction();
        --m_depth;
        if (m_failed) return;
        if (peek() != u')') {
            m_failed = true;
            return;
        }
        ++m_pos;
        m_out += u')';
    }

    // "{n}", "{n,}" or "{n,m}" at `at`: its length, else 0.
    qsizetype bracedQuantifierAt(qsizetype at, qint64* min = nullptr, std::optional<qint64>* max = nullptr) const {
        if (at >= m_src.size() || m_src.at(at) != u'{') return 0;
        qsizetype i = at + 1;
        const auto number = [&](qint64& value) {
            const qsizetype start = i;
            value = 0;
            while (i < m_src.size() && isDigit(m_src.at(i))) {
                value = std::min<qint64>(value * 10 + (m_src.at(i).unicode() - '0'), qint64(1) << 40);
                ++i;
            }
            return i > start;
        };
        qint64 low = 0;
        if (!number(low)) return 0;
        qint64 high = low;
        bool bounded = true;
        if (i < m_src.size() && m_src.at(i) == u',') {
            ++i;
            bounded = number(high);
        }
        if (i >= m_src.size() || m_src.at(i) != u'}') return 0;
        if (min) *min = low;
        if (max) *max = bounded ? std::optional<qint64>(high) : std::nullopt;
        return i + 1 - at;
    }

    bool quantifierAhead() const {
        const QChar c = peek();
        return c == u'*' || c == u'+' || c == u'?' || bracedQuantifierAt(m_pos) > 0;
    }

    void quantifier() {
        const QChar c = peek();
        QString written;
        if (c == u'*' || c == u'+' || c == u'?') {
            written = QString(c);
            ++m_pos;
        } else {
            qint64 min = 0;
            std::optional<qint64> max;
            const qsizetype length = bracedQuantifierAt(m_pos, &min, &max);
            if (length == 0) return;
            m_pos += length;
            if (max && *max < min) {
                m_failed = true;  // numbers out of order
                return;
            }
            const auto count = [](qint64 n) { return QString::number(std::min<qint64>(n, kLongestCount)); };
            written = QStringLiteral("{") + count(min);
            if (!max) written += QStringLiteral(",");
            else if (*max > kLongestCount) written += QStringLiteral(",");
            else if (*max != min) written += QStringLiteral(",") + count(*max);
            written += QStringLiteral("}");
        }
        if (peek() == u'?') {
            ++m_pos;
            written += u'?';
        }
        // Every atom is written as one unit: a character, a class or a group.
        m_out += written;
    }

    void literal() {
        const QChar c = peek();
        // A character outside the basic plane is taken whole: PCRE2 cannot take it apart.
        if (c.isHighSurrogate() && peek(1).isLowSurrogate()) {
            const char32_t point = QChar::surrogateToUcs4(c, peek(1));
            m_pos += 2;
            m_out += hex(int(point));
            return;
        }
        ++m_pos;
        unit(c.unicode());
    }

    // One code unit, matched ignoring case.
    void unit(int c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            m_out += QString::fromLatin1(kNothing);  // a lone half of a pair, which PCRE2 never meets
            return;
        }
        const CaseTable& table = caseTable();
        const std::vector<char16_t>& same = table.members[table.canonical[c]];
        if (same.size() == 1) {
            m_out += hex(c);
            return;
        }
        m_out += u'[';
        for (const char16_t unit : same) m_out += hex(unit);
        m_out += u']';
    }

    // A character escape (shared by atoms and classes); -1 when `\` is not one.
    int characterEscape(bool inClass) {
        const QChar c = peek();
        switch (c.unicode()) {
        case 'f': ++m_pos; return 0x0C;
        case 'n': ++m_pos; return 0x0A;
        case 'r': ++m_pos; return 0x0D;
        case 't': ++m_pos; return 0x09;
        case 'v': ++m_pos; return 0x0B;
        case 'c': {
            const QChar letter = peek(1);
            if (isAsciiLetter(letter) || (inClass && (isDigit(letter) || letter == u'_'))) {
                m_pos += 2;
                return letter.unicode() % 32;
            }
            return '\\';  // the backslash alone; the "c" is read next as itself
        }
        case 'x':
            if (isHex(peek(1)) && isHex(peek(2))) {
                const int value = m_src.mid(m_pos + 1, 2).toInt(nullptr, 16);
                m_pos += 3;
                return value;
            }
            ++m_pos;
            return 'x';
        case 'u':
            if (isHex(peek(1)) && isHex(peek(2)) && isHex(peek(3)) && isHex(peek(4))) {
                const int value = m_src.mid(m_pos + 1, 4).toInt(nullptr, 16);
                m_pos += 5;
                return value;
            }
            ++m_pos;
            return 'u';
        default: break;
        }
        if (isDigit(c)) {
            if (c == u'8' || c == u'9') {
                ++m_pos;
                return c.unicode();
            }
            // A legacy octal escape: up to three digits, at most 0377.
            int value = c.unicode() - '0';
            ++m_pos;
            for (int digits = 1; digits < 3 && peek() >= u'0' && peek() <= u'7'; ++digits) {
                const int next = value * 8 + (peek().unicode() - '0');
                if (next > 0377) break;
                value = next;
                ++m_pos;
            }
            return value;
        }
        if (c == u'k' && !m_names.isEmpty()) {
            m_failed = true;  // "\k" is kept for named references when the pattern names groups
            return -1;
        }
        if (c.isNull()) {
            m_failed = true;  // a pattern ending in "\"
            return -1;
        }
        ++m_pos;
        return c.unicode();
    }

    void atomEscape() {
        ++m_pos;  // the backslash
        const QChar c = peek();
        UnitSet set(kUnits, false);
        if (classEscapeSet(c, set)) {
            ++m_pos;
            m_out += classFor(set);
            return;
        }
        if (c >= u'1' && c <= u'9') {
            qsizetype end = m_pos;
            qint64 number = 0;
            while (end < m_src.size() && isDigit(m_src.at(end))) {
                number = std::min<qint64>(number * 10 + (m_src.at(end).unicode() - '0'), qint64(1) << 40);
                ++end;
            }
            if (number <= m_groups) {
                m_pos = end;
                backReference(int(number));
                return;
            }
        }
        if (c == u'k' && !m_names.isEmpty()) {
            const qsizetype close = m_src.indexOf(u'>', m_pos);
            if (peek(1) != u'<' || close < 0 || !m_names.contains(m_src.mid(m_pos + 2, close - m_pos - 2))) {
                m_failed = true;
                return;
            }
            const int number = m_names.value(m_src.mid(m_pos + 2, close - m_pos - 2));
            m_pos = close + 1;
            backReference(number);
            return;
        }
        const int value = characterEscape(false);
        if (value >= 0) unit(value);
    }

    // A group that has not matched (yet) matches the empty text; ignoring case as the pattern does.
    void backReference(int number) { m_out += QStringLiteral("(?(%1)(?i:\\g{%1})|)").arg(number); }

    // One class atom: a code unit, or (for \d \s \w and their opposites) a set; -1 on failure.
    int classAtom(UnitSet& escapeSet, bool& isSet) {
        isSet = false;
        const QChar c = peek();
        if (c != u'\\') {
            ++m_pos;
            return c.unicode();
        }
        ++m_pos;
        const QChar e = peek();
        if (classEscapeSet(e, escapeSet)) {
            ++m_pos;
            isSet = true;
            return 0;
        }
        if (e == u'b') {
            ++m_pos;
            return 0x08;
        }
        return characterEscape(true);
    }

    void characterClass() {
        ++m_pos;  // "["
        bool negate = false;
        if (peek() == u'^') {
            negate = true;
            ++m_pos;
        }
        UnitSet set(kUnits, false);
        for (;;) {
            if (atEnd()) {
                m_failed = true;
                return;
            }
            if (peek() == u']') {
                ++m_pos;
                break;
            }
            UnitSet firstSet(kUnits, false);
            bool firstIsSet = false;
            const int first = classAtom(firstSet, firstIsSet);
            if (m_failed || first < 0) {
                m_failed = true;
                return;
            }
            if (peek() == u'-' && !peek(1).isNull() && peek(1) != u']') {
                ++m_pos;
                UnitSet secondSet(kUnits, false);
                bool secondIsSet = false;
                const int second = classAtom(secondSet, secondIsSet);
                if (m_failed || second < 0) {
                    m_failed = true;
                    return;
                }
                if (firstIsSet || secondIsSet) {
                    // Not a range: both ends and the "-" stand for themselves.
                    for (int u = 0; u < kUnits; ++u) set[u] = set[u] || firstSet[u] || secondSet[u];
                    if (!firstIsSet) set[first] = true;
                    if (!secondIsSet) set[second] = true;
                    set['-'] = true;
                    continue;
                }
                if (first > second) {
                    m_failed = true;  // range out of order
                    return;
                }
                addRange(set, first, second);
                continue;
            }
            if (firstIsSet) {
                for (int u = 0; u < kUnits; ++u) set[u] = set[u] || firstSet[u];
            } else {
                set[first] = true;
            }
        }
        UnitSet matched = caseClosed(set);
        if (negate) matched.flip();
        m_out += classFor(matched);
    }

    const QString& m_src;
    qsizetype m_pos = 0;
    QString m_out;
    int m_groups = 0;
    int m_depth = 0;
    QHash<QString, int> m_names;
    bool m_failed = false;
};

}  // namespace

std::optional<EcmaRegex> EcmaRegex::compile(const QString& pattern) {
    const std::optional<QString> translated = Translator(pattern).run();
    if (!translated) return std::nullopt;
    QRegularExpression expression(*translated);
    if (!expression.isValid()) return std::nullopt;
    return EcmaRegex(std::move(expression));
}

bool EcmaRegex::findsIn(const QString& text) const { return m_expression.match(text).hasMatch(); }
