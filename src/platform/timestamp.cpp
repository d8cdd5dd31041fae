/*
 * Converts between a microsecond count since the epoch and ISO-8601 text. QDateTime does the
 * calendar work in milliseconds, so both directions split off the microseconds and carry them
 * separately. The count is an instant whatever the kind; the UTC flag only decides how toIso()
 * prints it, and parse() sets it when the text names a zone.
 */
#include "platform/timestamp.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <chrono>

namespace {

// Rounds the quotient down where C++ division cuts toward zero: -1 / 1000 is 0 with remainder -1,
// so the result becomes -1.
qint64 floorDiv(qint64 a, qint64 b) {
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

Timestamp Timestamp::fromMicros(qint64 microsSinceEpoch, bool utc) {
    Timestamp t;
    t.m_micros = microsSinceEpoch;
    t.m_utc = utc;
    return t;
}

Timestamp Timestamp::fromMillis(qint64 millisSinceEpoch, bool utc) {
    return fromMicros(millisSinceEpoch * 1000, utc);
}

Timestamp Timestamp::nowLocal() {
    using namespace std::chrono;
    const qint64 us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return fromMicros(us, false);
}

Timestamp Timestamp::nowUtc() { return nowLocal().toUtc(); }

qint64 Timestamp::millis() const { return floorDiv(m_micros, 1000); }

QString Timestamp::toIso() const {
    const qint64 ms = floorDiv(m_micros, 1000);
    // Rounding down keeps this between 0 and 999 before 1970 too: -1 µs gives ms = -1 and micro =
    // 999, printed as .999999.
    const int micro = int(m_micros - ms * 1000);
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(ms, m_utc ? Qt::UTC : Qt::LocalTime);
    const QDate d = dt.date();
    const QTime t = dt.time();
    QString out = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                      .arg(d.year(), 4, 10, QLatin1Char('0'))
                      .arg(d.month(), 2, 10, QLatin1Char('0'))
                      .arg(d.day(), 2, 10, QLatin1Char('0'))
                      .arg(t.hour(), 2, 10, QLatin1Char('0'))
                      .arg(t.minute(), 2, 10, QLatin1Char('0'))
                      .arg(t.second(), 2, 10, QLatin1Char('0'))
                      .arg(t.msec(), 3, 10, QLatin1Char('0'));
    if (micro != 0) out += QStringLiteral("%1").arg(micro, 3, 10, QLatin1Char('0'));
    if (m_utc) out += QLatin1Char('Z');
    return out;
}

std::optional<Timestamp> Timestamp::parse(QStringView text) {
    // Without dashes the year group gives digits back until month and day fit: 20240305 reads as
    // 2024, 03, 05.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)?\s*(Z|z|[+-]\d\d(?::?\d\d)?)?$)"));
    const QString trimmed = text.trimmed().toString();
    const auto m = pattern.match(trimmed);
    if (!m.hasMatch()) return std::nullopt;

    const int year = m.capturedView(1).toInt();
    const int month = m.capturedView(2).toInt();
    const int day = m.capturedView(3).toInt();
    const int hour = m.capturedLength(4) ? m.capturedView(4).toInt() : 0;
    const int minute = m.capturedLength(5) ? m.capturedView(5).toInt() : 0;
    const int second = m.capturedLength(6) ? m.capturedView(6).toInt() : 0;
    int fractionMicros = 0;
    if (m.capturedLength(7)) {
        // Cut or padded to six digits, the fraction reads directly as microseconds: "5" becomes
        // 500000, "1234567" becomes 123456.
        QString digits = m.captured(7).left(6);
        while (digits.size() < 6) digits += QLatin1Char('0');
        fractionMicros = digits.toInt();
    }
    const QDate date(year, month, day);
    // 24:00 and leap seconds are not accepted.
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid()) return std::nullopt;

    const QString zone = m.captured(8);
    if (zone.isEmpty()) {
        const QDateTime local(date, time, Qt::LocalTime);
        if (!local.isValid()) return std::nullopt;
        return fromMicros(local.toMSecsSinceEpoch() * 1000 + fractionMicros, false);
    }
    int offsetSeconds = 0;
    if (zone != QLatin1String("Z") && zone != QLatin1String("z")) {
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        // Without sign and colon, "+05:30", "+0530" and "+05" differ only in whether minutes
        // follow.
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hh = digits.left(2).toInt();
        const int mm = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        if (hh > 23 || mm > 59) return std::nullopt;
        offsetSeconds = sign * (hh * 3600 + mm * 60);
    }
    const QDateTime utc(date, time, Qt::UTC);
    // Local time is ahead of UTC by the offset, so it is subtracted: 14:00+02:00 has an offset of
    // 7200 s and gives 12:00 UTC.
    const qint64 ms = utc.toMSecsSinceEpoch() - qint64(offsetSeconds) * 1000;
    return fromMicros(ms * 1000 + fractionMicros, true);
}
