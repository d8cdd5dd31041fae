/*
 * Turns the text of select, filter, order, columns and Prefer values into plain structs that the
 * SQL builder later checks against the schema. Select lists go through a recursive reader that
 * keeps one position in the text, while order and column lists are first cut at top-level commas
 * and then read piece by piece. Functions that can fail return an empty optional and fill the
 * caller's error, which they write through without a null test, so it must point to a real object.
 * Prefer parsing cannot fail. No state outlives a call except a constant table of operator names.
 */
#include "postgrest_parser.h"

namespace pgrst {

namespace {

// Splits at top-level commas (outside parentheses and double quotes).
std::optional<QStringList> splitTopLevel(const QString& text, SyntaxError* error) {
    // Quotes and backslashes stay in the pieces, so callers unquote them afterwards: "a,b(c,d)"
    // gives "a" and "b(c,d)". An empty text gives one empty piece, not none, and both callers
    // refuse it as an empty name or term.
    QStringList parts;
    QString current;
    int depth = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            current += c;
            // The escaped character is copied along with its backslash, so \" does not end the
            // quoted stretch and a comma after it stays inside the name.
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '(') ++depth;
        else if (c == ')') {
            // Checked at each closing parenthesis because a final count alone would accept ")(",
            // whose depth ends at zero.
            if (--depth < 0) {
                *error = {QStringLiteral("\"failed to parse select parameter (%1)\"").arg(text),
                          QStringLiteral("unexpected \")\"")};
                return std::nullopt;
            }
        } else if (c == ',' && depth == 0) {
            parts.append(current);
            current.clear();
            continue;
        }
        current += c;
    }
    if (depth != 0 || quoted) {
        *error = {QStringLiteral("\"failed to parse select parameter (%1)\"").arg(text),
                  QStringLiteral("unbalanced parentheses or quotes")};
        return std::nullopt;
    }
    // The last piece has no comma after it, so it is added here; "a," therefore ends in an empty
    // piece.
    parts.append(current);
    return parts;
}

// Strips the outer quotes and resolves the escapes inside them. Text without a quote at both ends
// comes back unchanged, so it can be called on plain names too.
QString unquoteName(const QString& name) {
    if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) {
        // A backslash keeps the next character as it is (\" and \\).
        QString inner;
        // The bound size() - 1 leaves the closing quote out, so a backslash just before it has
        // nothing to escape and stays as a character. With an escape inside, "a\"b" becomes a"b.
        for (qsizetype i = 1; i < name.size() - 1; ++i) inner += name[i] == '\\' && i + 1 < name.size() - 1 ? name[++i] : name[i];
        return inner;
    }
    return name;
}

// A name as it may stand in a select list or order term: letters, digits, '_', '$' and blanks
// are plain names; anything else must have been double-quoted.
bool plainName(const QString& s) {
    // An unquoted empty name is refused here, which is what stops "alias:", "t!(x)" and a bare
    // "(x)".
    if (s.isEmpty()) return false;
    for (const QChar c : s)
        if (!(c.isLetterOrNumber() || c == '_' || c == '$' || c == ' ' || c == '-')) return false;
    return true;
}

// Reads an alias, a hint or a name of a select item. A quoted name may hold characters a plain one
// may not, since only unquoted text goes through plainName. `whole` is the full parameter and
// serves the error message alone.
std::optional<QString> readName(QString text, const QString& whole, SyntaxError* error) {
    text = text.trimmed();
    if (text.startsWith('"')) {
        if (text.size() < 2 || !text.endsWith('"')) {
            *error = {QStringLiteral("\"failed to parse select parameter (%1)\"").arg(whole), QStringLiteral("unterminated quoted name")};
            return std::nullopt;
        }
        return unquoteName(text);
    }
    if (!plainName(text)) {
        *error = {QStringLiteral("\"failed to parse select parameter (%1)\"").arg(whole),
                  QStringLiteral("unexpected \"%1\"").arg(text)};
        return std::nullopt;
    }
    return text;
}

// Index of the first `ch` outside double quotes, or -1. Inside quotes a backslash escapes the
// next character, so a name may hold a double quote.
qsizetype indexOutsideQuotes(const QString& s, QChar ch) {
    bool quoted = false;
    for (qsizetype i = 0; i < s.size(); ++i) {
        // This step and the loop's own together pass the backslash and the character it escapes,
        // so an escaped quote does not flip `quoted`.
        if (quoted && s[i] == '\\') ++i;
        else if (s[i] == '"') quoted = !quoted;
        else if (!quoted && s[i] == ch) return i;
    }
    return -1;
}

SyntaxError selectError(const QString& whole, const QString& details) {
    return {QStringLiteral("\"failed to parse select parameter (%1)\"").arg(whole), details};
}

// The part of an item before its embedded list: "alias:name!hint!inner", "*" or a column.
bool parseHead(const QString& raw, SelectItem& item, const QString& whole, SyntaxError* error) {
    // The text is peeled from the left for the alias and then from the right for the hints, and
    // what remains is the name. "author:users!users_fk!inner" gives alias "author", hint
    // "users_fk", inner set, and name "users".
    QString head = raw.trimmed();
    // A "*" standing before an embedded list falls through to readName, which refuses it because
    // '*' is not a plain character.
    if (head == QLatin1String("*") && item.kind != SelectItem::Kind::Embed) {
        item.kind = SelectItem::Kind::Star;
        return true;
    }
    // A cast ("::type") or a JSON path ("->") is outside what this gateway serves.
    if (head.contains(QLatin1String("::")) || head.contains(QLatin1String("->")) || head.startsWith(QLatin1String("..."))) {
        *error = selectError(whole, QStringLiteral("casts, JSON paths and spreads are not supported by this gateway"));
        return false;
    }
    // "::" has been refused by now, so the first colon can only end an alias. Searching earlier
    // would read "a::text" as a column renamed to "a".
    const qsizetype colon = indexOutsideQuotes(head, ':');
    if (colon >= 0) {
        const auto alias = readName(head.left(colon), whole, error);
        if (!alias) return false;
        // The limit counts UTF-8 bytes, not characters: 32 letters of two bytes each make 64 bytes
        // and are refused although the name looks short.
        if (alias->toUtf8().size() > kMaxNameBytes) {
            *error = selectError(whole, QStringLiteral("the output name \"%1\" is longer than %2 bytes, the longest name the database "
                                                       "keeps whole").arg(alias->left(80), QString::number(kMaxNameBytes)));
            return false;
        }
        item.alias = *alias;
        head = head.mid(colon + 1);
    }
    const qsizetype bang = indexOutsideQuotes(head, '!');
    if (bang >= 0) {
        // `kind` must already be set by the reader, which knows from the "(" after the head
        // whether the item is an embed.
        if (item.kind != SelectItem::Kind::Embed) {
            *error = selectError(whole, QStringLiteral("\"!\" applies to embedded resources only"));
            return false;
        }
        // "inner" and "left" set the join kind wherever they stand; any other word is the hint,
        // and with several the last one wins.
        for (const QString& h : head.mid(bang + 1).split('!')) {
            const auto hint = readName(h, whole, error);
            if (!hint) return false;
            if (*hint == QLatin1String("inner")) item.inner = true;
            else if (*hint == QLatin1String("left")) item.inner = false;
            else item.hint = *hint;
        }
        head = head.left(bang);
    }
    const auto name = readName(head, whole, error);
    if (!name) return false;
    item.name = *name;
    return true;
}

// One pass over the text: each character is looked at once however deep the embedding goes,
// and the depth is bounded, so neither time nor stack grows with what a client sends.
class SelectReader {
public:
    // Keeps a reference to the text and a pointer to the error, so both must outlive the reader.
    SelectReader(const QString& text, SyntaxError* error) : m_text(text), m_error(error) {}

    // Reads one list and calls itself for each embedded one. A nested call starts just after its
    // "(" and, on success, leaves m_pos just after its ")". For "id,users(name)" the outer call
    // reads "id" and the head "users", the inner call reads "name" and consumes ")", and the outer
    // call then finds the end of the text.
    std::optional<QList<SelectItem>> list(int depth) {
        const bool nested = depth > 0;
        QList<SelectItem> items;
        // Looks ahead on a copy of the position, so blanks before a real first item remain part of
        // that item and are trimmed later.
        qsizetype next = m_pos;
        while (next < m_text.size() && m_text[next].isSpace()) ++next;
        if (nested ? next < m_text.size() && m_text[next] == ')' : next >= m_text.size()) {
            // An empty list is every column, at the top as inside an embedding.
            SelectItem star;
            star.kind = SelectItem::Kind::Star;
            items.append(star);
            // The closing parenthesis of an empty embedded list is consumed here, as it would be
            // at the end of a filled one.
            m_pos = nested ? next + 1 : next;
            return items;
        }
        while (true) {
            // The scan stops at the first comma or parenthesis outside quotes, leaving m_pos on
            // it. That character decides below what kind of item this is.
            const qsizetype start = m_pos;
            bool quoted = false;
            for (; m_pos < m_text.size(); ++m_pos) {
                const QChar c = m_text[m_pos];
                if (quoted) {
                    if (c == '\\' && m_pos + 1 < m_text.size()) ++m_pos;
                    else if (c == '"') quoted = false;
                } else if (c == '"') {
                    quoted = true;
                } else if (c == ',' || c == '(' || c == ')') {
                    break;
                }
            }
            // The loop leaves with `quoted` set only when the text ran out before the closing
            // quote.
            if (quoted) return fail(QStringLiteral("unbalanced parentheses or quotes"));
            // Taken before the children are read, because the nested call moves m_pos.
            const QString head = m_text.mid(start, m_pos - start);
            SelectItem item;
            if (m_pos < m_text.size() && m_text[m_pos] == '(') {
                // The top list has depth 0, so sixteen nested lists are accepted and the
                // seventeenth "(" is refused, before the recursion that would use more stack.
                if (depth + 1 > kMaxSelectDepth)
                    return fail(QStringLiteral("embedded resources are nested deeper than %1 levels").arg(kMaxSelectDepth));
                ++m_pos;
                item.kind = SelectItem::Kind::Embed;
                auto children = list(depth + 1);
                if (!children) return std::nullopt;
                item.children = std::move(*children);
                while (m_pos < m_text.size() && m_text[m_pos].isSpace()) ++m_pos;
                // After an embedded list only a comma, a closing parenthesis or the end may
                // follow, so "a(b)c" is refused rather than losing the "c".
                if (m_pos < m_text.size() && m_text[m_pos] != ',' && m_text[m_pos] != ')')
                    return fail(QStringLiteral("unexpected text after \")\""));
            } else if (head.trimmed().isEmpty()) {
                // Catches "a,,b", a trailing comma, and an embedded list that is opened at the
                // very end of the text.
                return fail(QStringLiteral("empty select item"));
            }
            // Runs after the children, so an error inside the parentheses is reported before one
            // in the head.
            if (!parseHead(head, item, m_text, m_error)) return std::nullopt;
            items.append(std::move(item));
            if (m_pos >= m_text.size()) {
                // The text ended inside an embedded list, whose ")" is missing.
                if (nested) return fail(QStringLiteral("unbalanced parentheses or quotes"));
                return items;
            }
            // Only a comma or ")" can stand here: "(" was taken as an embed above. The comma is
            // passed and the loop goes on, while ")" ends this list.
            const QChar c = m_text[m_pos++];
            if (c == ')') {
                if (!nested) return fail(QStringLiteral("unexpected \")\""));
                return items;
            }
        }
    }

private:
    // The nullopt it returns converts to the result type of list(), so an error can be set and
    // returned in one statement.
    std::nullopt_t fail(const QString& details) {
        *m_error = selectError(m_text, details);
        return std::nullopt;
    }

    const QString& m_text;
    SyntaxError* m_error;
    // Shared by all levels of the recursion, so a nested call continues where its parent stopped
    // and no text is read again.
    qsizetype m_pos = 0;
};

}  // namespace

std::optional<QList<SelectItem>> parseSelect(const QString& text, SyntaxError* error) {
    SelectReader reader(text, error);
    return reader.list(0);
}

namespace {

// Reads the operand of in., such as (a,"b,c"), into the members a and b,c. Blanks are not trimmed
// and belong to the value.
std::optional<QStringList> parseInList(const QString& text, const QString& whole, SyntaxError* error) {
    auto fail = [&](const QString& why) {
        *error = {QStringLiteral("\"failed to parse filter (%1)\" (line 1, column 1)").arg(whole), why};
        return std::nullopt;
    };
    // One character cannot be both parentheses, so a text that passes has at least two and the
    // mid() below is valid.
    if (!text.startsWith('(') || !text.endsWith(')')) return fail(QStringLiteral("in. needs a list in parentheses"));
    const QString inner = text.mid(1, text.size() - 2);
    QStringList members;
    // "()" means no members, which the SQL builder turns into a false condition. "(,)" in contrast
    // holds two empty members.
    if (inner.isEmpty()) return members;
    qsizetype i = 0;
    while (true) {
        QString member;
        if (i < inner.size() && inner[i] == '"') {
            ++i;
            bool closed = false;
            while (i < inner.size()) {
                const QChar c = inner[i++];
                if (c == '\\' && i < inner.size()) member += inner[i++];
                else if (c == '"') { closed = true; break; }
                else member += c;
            }
            if (!closed) return fail(QStringLiteral("unterminated quoted value"));
            // A quoted member must fill its whole place, so "a"b is refused instead of being
            // joined into one value.
            if (i < inner.size() && inner[i] != ',') return fail(QStringLiteral("unexpected text after a quoted value"));
        } else {
            while (i < inner.size() && inner[i] != ',') {
                if (inner[i] == '"' || inner[i] == '(' || inner[i] == ')')
                    return fail(QStringLiteral("reserved characters in a value must be double-quoted"));
                member += inner[i++];
            }
        }
        members.append(member);
        if (i >= inner.size()) break;
        ++i;  // the comma
        // A comma at the end announces one more member, an empty one: (a,) gives "a" and "".
        if (i >= inner.size()) { members.append(QString()); break; }
    }
    return members;
}

}  // namespace

// Splits "not.gte.5" into negate, Gte and the value "5". The column name is taken as it comes, and
// whereClause looks it up in the table.
std::optional<Filter> parseFilter(const QString& column, const QString& value, SyntaxError* error) {
    Filter f;
    f.column = column;
    QString rest = value;
    // Only one prefix is removed, so "not.not.eq.1" leaves "not" as the operator and is refused.
    if (rest.startsWith(QLatin1String("not."))) {
        f.negate = true;
        rest = rest.mid(4);
    }
    // Only the first dot separates, so a value keeps its own dots: "eq.1.5" compares with "1.5".
    const qsizetype dot = rest.indexOf('.');
    const QString opName = dot >= 0 ? rest.left(dot) : rest;
    const QString operand = dot >= 0 ? rest.mid(dot + 1) : QString();
    const QString whole = column + '=' + value;
    static const QList<QPair<QString, Op>> ops = {
        {"eq", Op::Eq}, {"neq", Op::Neq}, {"gt", Op::Gt}, {"gte", Op::Gte}, {"lt", Op::Lt}, {"lte", Op::Lte},
        {"like", Op::Like}, {"ilike", Op::Ilike}, {"in", Op::In}, {"is", Op::Is}};
    bool known = false;
    for (const auto& [name, op] : ops) {
        // The comparison is exact and case-sensitive, so "EQ.5" is an unknown operator.
        if (name == opName) {
            f.op = op;
            known = true;
            break;
        }
    }
    // The dot is required even for a known operator: "eq" fails, while "eq." compares with an
    // empty text.
    if (dot < 0 || !known) {
        *error = {QStringLiteral("\"failed to parse filter (%1)\" (line 1, column 1)").arg(value),
                  QStringLiteral("unknown or unsupported operator \"%1\"").arg(opName.left(40))};
        return std::nullopt;
    }
    switch (f.op) {
    case Op::In: {
        const auto list = parseInList(operand, value, error);
        if (!list) return std::nullopt;
        f.list = *list;
        break;
    }
    case Op::Is: {
        // Lower-cased so that "is.NULL" works. whereClause compares with the lower-case words and
        // writes IS UNKNOWN for whatever is left, so no other word may pass this check.
        const QString v = operand.toLower();
        if (v != QLatin1String("null") && v != QLatin1String("true") && v != QLatin1String("false") && v != QLatin1String("unknown")) {
            *error = {QStringLiteral("\"failed to parse filter (%1)\" (line 1, column 1)").arg(value),
                      QStringLiteral("is. takes null, true, false or unknown")};
            return std::nullopt;
        }
        f.isValue = v;
        break;
    }
    case Op::Like:
    case Op::Ilike:
        f.value = operand;
        // "*ab*" becomes "%ab%". A '%' or '_' already in the operand is left alone and keeps its
        // meaning as a wildcard in LIKE.
        f.value.replace('*', '%');
        break;
    default:
        f.value = operand;
        break;
    }
    Q_UNUSED(whole);
    return f;
}

std::optional<QList<OrderTerm>> parseOrder(const QString& text, SyntaxError* error) {
    QList<OrderTerm> terms;
    auto fail = [&](const QString& why) {
        *error = {QStringLiteral("\"failed to parse order (%1)\" (line 1, column 1)").arg(text), why};
        return std::nullopt;
    };
    const auto parts = splitTopLevel(text, error);
    // splitTopLevel has already written an error worded for the select parameter; fail() replaces
    // it with one that names the order.
    if (!parts) return fail(QStringLiteral("unbalanced parentheses or quotes"));
    for (const QString& raw : *parts) {
        QString part = raw.trimmed();
        // An empty order text ends here too, because the split gives one empty piece for it.
        if (part.isEmpty()) return fail(QStringLiteral("empty order term"));
        OrderTerm term;
        QString target;
        QStringList modifiers;
        // Quotes are respected, so a column named "a(b)" in quotes is not mistaken for a relation
        // with a column.
        const qsizetype paren = indexOutsideQuotes(part, '(');
        if (paren >= 0) {
            const qsizetype close = part.indexOf(')', paren);
            if (close < 0) return fail(QStringLiteral("unterminated \"(\""));
            term.relation = part.left(paren).trimmed();
            target = part.mid(paren + 1, close - paren - 1);
            const QString after = part.mid(close + 1);
            if (!after.isEmpty()) {
                if (!after.startsWith('.')) return fail(QStringLiteral("unexpected text after \")\""));
                // For "users(name).desc.nullslast" the text after ")" gives the modifiers "desc"
                // and "nullslast".
                modifiers = after.mid(1).split('.');
            }
        } else {
            // The column may be quoted and then contain dots.
            if (part.startsWith('"')) {
                // Starts after the opening quote and steps over escaped characters in pairs. A
                // backslash at the very end can carry `end` one past the size, which is why the
                // test below uses >=.
                qsizetype end = 1;
                while (end < part.size() && part[end] != '"') end += part[end] == '\\' ? 2 : 1;
                if (end >= part.size()) return fail(QStringLiteral("unterminated quoted name"));
                target = part.left(end + 1);
                const QString after = part.mid(end + 1);
                if (!after.isEmpty()) {
                    if (!after.startsWith('.')) return fail(QStringLiteral("unexpected text after a quoted name"));
                    modifiers = after.mid(1).split('.');
                }
            } else {
                // In an unquoted term the first dot ends the column and every later piece is a
                // modifier: "name.desc" gives "name" and "desc".
                QStringList pieces = part.split('.');
                target = pieces.takeFirst();
                modifiers = pieces;
            }
        }
        target = unquoteName(target.trimmed());
        if (target.isEmpty()) return fail(QStringLiteral("empty column name"));
        term.column = target;
        // Modifiers apply in turn, so a later one overrides an earlier one of the same sort.
        // Without a nulls modifier nullsFirst stays unset and orderClause writes no NULLS part,
        // leaving the database's default. A trailing dot gives an empty modifier, which is
        // refused.
        for (const QString& m : modifiers) {
            if (m == QLatin1String("asc")) term.descending = false;
            else if (m == QLatin1String("desc")) term.descending = true;
            else if (m == QLatin1String("nullsfirst")) term.nullsFirst = true;
            else if (m == QLatin1String("nullslast")) term.nullsFirst = false;
            else return fail(QStringLiteral("unknown order modifier \"%1\"").arg(m.left(40)));
        }
        terms.append(term);
    }
    return terms;
}

std::optional<QStringList> parseColumnList(const QString& text, SyntaxError* error) {
    const auto parts = splitTopLevel(text, error);
    if (!parts) return std::nullopt;
    QStringList names;
    for (const QString& p : *parts) {
        // Characters are not restricted here, since payloadColumns looks each name up in the
        // table. Order and repeated names are kept as given.
        const QString name = unquoteName(p.trimmed());
        if (name.isEmpty()) {
            *error = {QStringLiteral("\"failed to parse columns parameter (%1)\"").arg(text), QStringLiteral("empty column name")};
            return std::nullopt;
        }
        names.append(name);
    }
    return names;
}

// Starts from the defaults of Prefer and lets each recognised item set its own field. Items match
// by exact bytes after trimming, and of two that set the same field the later wins:
// "return=minimal, return=representation" gives Representation.
Prefer parsePrefer(const QByteArray& header) {
    Prefer p;
    for (const QByteArray& raw : header.split(',')) {
        const QByteArray item = raw.trimmed();
        if (item == "return=representation") p.returning = Prefer::Return::Representation;
        else if (item == "return=minimal") p.returning = Prefer::Return::Minimal;
        else if (item == "return=headers-only") p.returning = Prefer::Return::HeadersOnly;
        else if (item == "count=exact") p.countExact = true;
        else if (item == "resolution=merge-duplicates") p.resolution = Prefer::Resolution::MergeDuplicates;
        else if (item == "resolution=ignore-duplicates") p.resolution = Prefer::Resolution::IgnoreDuplicates;
        else if (item == "missing=default") p.missingDefault = true;
    }
    return p;
}

}  // namespace pgrst
