/*
 * Parses key=value text line by line into a hash; load only adds reading the file. The first bad
 * line ends the parse, and the pairs read before it are discarded. A key given twice keeps its
 * later value.
 */
#include "platform/env_file.h"

#include <QFile>
#include <QRegularExpression>

namespace envfile {

namespace {

QString unquote(const QString& raw) {
    // The length check keeps a lone quote character from counting as both ends.
    if (raw.size() >= 2 && raw.front() == QLatin1Char('"') && raw.back() == QLatin1Char('"')) {
        const QString inner = raw.mid(1, raw.size() - 2);
        QString out;
        out.reserve(inner.size());
        for (qsizetype i = 0; i < inner.size(); ++i) {
            const QChar c = inner[i];
            // A backslash takes the next character with it, so \" gives a quote; one at the very
            // end has nothing to escape and stays.
            if (c == QLatin1Char('\\') && i + 1 < inner.size()) {
                const QChar n = inner[++i];
                if (n == QLatin1Char('n')) out += QLatin1Char('\n');
                else if (n == QLatin1Char('t')) out += QLatin1Char('\t');
                else out += n;
            } else {
                out += c;
            }
        }
        return out;
    }
    if (raw.size() >= 2 && raw.front() == QLatin1Char('\'') && raw.back() == QLatin1Char('\''))
        return raw.mid(1, raw.size() - 2);
    const qsizetype comment = raw.indexOf(QLatin1String(" #"));
    return comment >= 0 ? raw.left(comment).trimmed() : raw;
}

}  // namespace

std::optional<QHash<QString, QString>> parse(const QByteArray& text, int* badLine) {
    static const QRegularExpression keyPattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.]*$"));
    QHash<QString, QString> out;
    const QString all = QString::fromUtf8(text);
    int number = 0;
    const auto fail = [&]() -> std::optional<QHash<QString, QString>> {
        if (badLine) *badLine = number;
        return std::nullopt;
    };
    for (QString line : all.split(QLatin1Char('\n'))) {
        ++number;
        // Trimming also drops the carriage return of a CRLF file.
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        if (line.startsWith(QLatin1String("export "))) line = line.mid(7).trimmed();
        // Only the first = splits the line: A=b=c gives A the value b=c.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Catches a missing = (-1) and an empty key (0).
        if (eq <= 0) return fail();
        const QString key = line.left(eq).trimmed();
        if (!keyPattern.match(key).hasMatch()) return fail();
        out.insert(key, unquote(line.mid(eq + 1).trimmed()));
    }
    return out;
}

std::optional<QHash<QString, QString>> load(const QString& path, int* badLine) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (badLine) *badLine = 0;
        return std::nullopt;
    }
    return parse(f.readAll(), badLine);
}

}  // namespace envfile
