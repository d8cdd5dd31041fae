#include "postgrest_parser.h"

namespace pgrst {

namespace {

// Splits at top-level commas (outside parentheses and double quotes).
std::optional<QStringList> splitTopLevel(const QString& text, SyntaxError* error) {
    QStringList parts;
    QString current;
    int depth = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            current += c;
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '(') ++depth;
        else if (c == ')') {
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
    parts.append(current);
    return parts;
}

QString unquoteName(const QString& name) {
    if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) {
        // A backslash keeps the next character as it is (\" and \\).
        QString inner;
        for (qsizetype i = 1; i < name.size() - 1; ++i) inner += name[i] == '\\' && i + 1 < name.size() - 1 ? name[++i] : name[i];
        return inner;
    }
    return name;
}

// A name as it may stand in a select list or order term: letters, digits, '_', '$' and blanks
// are plain names; anything else must have been double-quoted.
bool plainName(const QString& s) {
    if (s.isEmpty()) return false;
    for (const QChar c : s)
        if (!(c.isLetterOrNumber() || c == '_' || c == '$' || c == ' ' || c == '-')) return false;
    return true;
}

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
        if (quoted && s[i] == '\\') ++i;
        else if (s[i] == '"') quoted = !quoted;
        else if (!quoted && s[i] == ch) return i;
    }
    return -1;
}

std::optional<SelectItem> parseItem(const QString& raw, const QString& whole, SyntaxError* error) {
    QString text = raw.trimmed();
    SelectItem item;
    if (text == QLatin1String("*")) {
        item.kind = SelectItem::Kind::Star;
        return item;
    }
    const qsizetype paren = indexOutsideQuotes(text, '(');
    QString head = paren >= 0 ? text.left(paren) : text;
    if (paren >= 0) {
        if (!text.endsWith(')')) {
            *error = {QStringLiteral("\"failed to parse select parameter (%1)\"").arg(whole), QStringLiteral("unexpected text after \")\"")};
            return std::nullopt;
        }
        item.kind = SelectItem::Kind::Embed;
        const QString inner = text.mid(paren + 1, text.size() - paren - 2);
        const auto children = parseSelect(inner, error);
        if (!children) return std::nullopt;
        item.children = *children;
    }
    // A cast ("::type") or a JSON path ("->") is outside what this gateway serves.
    if (head.contains(QLatin1String("::")) || head.contains(QLatin1String("->")) || head.startsWith(QLatin1String("..."))) {
        *error = {QStringLiteral("\"failed to parse select parameter (%1)\"").arg(whole),
                  QStringLiteral("casts, JSON paths and spreads are not supported by this gateway")};
        return std::nullopt;
    }
    const qsizetype colon = indexOutsideQuotes(head, ':');
    if (colon >= 0) {
        const auto alias = readName(head.left(colon), whole, error);
        if (!alias) return std::nullopt;
        item.alias = *alias;
        head = head.mid(colon + 1);
    }
    const qsizetype bang = indexOutsideQuotes(head, '!');
    if (bang >= 0) {
        if (item.kind != SelectItem::Kind::Embed) {
            *error = {QStringLiteral("\"failed to parse select parameter (%1)\"").arg(whole), QStringLiteral("\"!\" applies to embedded resources only")};
            return std::nullopt;
        }
        for (const QString& h : head.mid(bang + 1).split('!')) {
            const auto hint = readName(h, whole, error);
            if (!hint) return std::nullopt;
            if (*hint == QLatin1String("inner")) item.inner = true;
            else if (*hint == QLatin1String("left")) item.inner = false;
            else item.hint = *hint;
        }
        head = head.left(bang);
    }
    const auto name = readName(head, whole, error);
    if (!name) return std::nullopt;
    item.name = *name;
    return item;
}

}  // namespace

std::optional<QList<SelectItem>> parseSelect(const QString& text, SyntaxError* error) {
    QList<SelectItem> items;
    if (text.trimmed().isEmpty()) {
        SelectItem star;
        star.kind = SelectItem::Kind::Star;
        items.append(star);
        return items;
    }
    const auto parts = splitTopLevel(text, error);
    if (!parts) return std::nullopt;
    for (const QString& part : *parts) {
        if (part.trimmed().isEmpty()) {
            *error = {QStringLiteral("\"failed to parse select parameter (%1)\"").arg(text), QStringLiteral("empty select item")};
            return std::nullopt;
        }
        auto item = parseItem(part, text, error);
        if (!item) return std::nullopt;
        items.append(*item);
    }
    return items;
}

namespace {

std::optional<QStringList> parseInList(const QString& text, const QString& whole, SyntaxError* error) {
    auto fail = [&](const QString& why) {
        *error = {QStringLiteral("\"failed to parse filter (%1)\" (line 1, column 1)").arg(whole), why};
        return std::nullopt;
    };
    if (!text.startsWith('(') || !text.endsWith(')')) return fail(QStringLiteral("in. needs a list in parentheses"));
    const QString inner = text.mid(1, text.size() - 2);
    QStringList members;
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
        if (i >= inner.size()) { members.append(QString()); break; }
    }
    return members;
}

}  // namespace

std::optional<Filter> parseFilter(const QString& column, const QString& value, SyntaxError* error) {
    Filter f;
    f.column = column;
    QString rest = value;
    if (rest.startsWith(QLatin1String("not."))) {
        f.negate = true;
        rest = rest.mid(4);
    }
    const qsizetype dot = rest.indexOf('.');
    const QString opName = dot >= 0 ? rest.left(dot) : rest;
    const QString operand = dot >= 0 ? rest.mid(dot + 1) : QString();
    const QString whole = column + '=' + value;
    static const QList<QPair<QString, Op>> ops = {
        {"eq", Op::Eq}, {"neq", Op::Neq}, {"gt", Op::Gt}, {"gte", Op::Gte}, {"lt", Op::Lt}, {"lte", Op::Lte},
        {"like", Op::Like}, {"ilike", Op::Ilike}, {"in", Op::In}, {"is", Op::Is}};
    bool known = false;
    for (const auto& [name, op] : ops) {
        if (name == opName) {
            f.op = op;
            known = true;
            break;
        }
    }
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
    if (!parts) return fail(QStringLiteral("unbalanced parentheses or quotes"));
    for (const QString& raw : *parts) {
        QString part = raw.trimmed();
        if (part.isEmpty()) return fail(QStringLiteral("empty order term"));
        OrderTerm term;
        QString target;
        QStringList modifiers;
        const qsizetype paren = indexOutsideQuotes(part, '(');
        if (paren >= 0) {
            const qsizetype close = part.indexOf(')', paren);
            if (close < 0) return fail(QStringLiteral("unterminated \"(\""));
            term.relation = part.left(paren).trimmed();
            target = part.mid(paren + 1, close - paren - 1);
            const QString after = part.mid(close + 1);
            if (!after.isEmpty()) {
                if (!after.startsWith('.')) return fail(QStringLiteral("unexpected text after \")\""));
                modifiers = after.mid(1).split('.');
            }
        } else {
            // The column may be quoted and then contain dots.
            if (part.startsWith('"')) {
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
                QStringList pieces = part.split('.');
                target = pieces.takeFirst();
                modifiers = pieces;
            }
        }
        target = unquoteName(target.trimmed());
        if (target.isEmpty()) return fail(QStringLiteral("empty column name"));
        term.column = target;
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
        const QString name = unquoteName(p.trimmed());
        if (name.isEmpty()) {
            *error = {QStringLiteral("\"failed to parse columns parameter (%1)\"").arg(text), QStringLiteral("empty column name")};
            return std::nullopt;
        }
        names.append(name);
    }
    return names;
}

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
