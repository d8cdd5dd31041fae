#pragma once
// Regular expressions in the ECMAScript grammar, with case-insensitive matching and no other
// flag: not multi-line, not in unicode mode (with the web-compatibility rules for that mode:
// "\A" is the letter A, "\8" the digit 8, "\c" without a letter a backslash, a "{" that starts no
// quantifier a brace), the dot not matching line ends.
//
// The pattern is read here and written out for PCRE2 (through QRegularExpression) with the same
// meaning: case-insensitivity becomes classes of the characters ECMAScript counts as one, and
// every class escape, assertion and back-reference is spelled out, so no option of PCRE2 changes
// the result. PCRE2 matches without recursion on the stack and gives up at its match limit, so
// neither a long text nor a pathological pattern can crash or hang the caller: a search that
// runs into the limit finds nothing. What PCRE2 cannot express counts as not compiling:
// lookbehinds of varying length, and characters outside the basic plane taken apart.
// Repetition counts above 65535 are read as 65535, the same for any text shorter than that;
// groups nest at most 250 deep.

#include <QRegularExpression>
#include <QString>

#include <optional>

class EcmaRegex {
public:
    // None when the pattern is not one ECMAScript compiles.
    static std::optional<EcmaRegex> compile(const QString& pattern);

    // Whether the pattern finds a match anywhere in `text`.
    bool findsIn(const QString& text) const;

    // The PCRE2 form (tests).
    QString translated() const { return m_expression.pattern(); }

private:
    explicit EcmaRegex(QRegularExpression expression) : m_expression(std::move(expression)) {}

    QRegularExpression m_expression;
};
