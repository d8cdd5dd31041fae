#pragma once
// A point in time to the microsecond that remembers whether it is a local or a UTC time.
// QDateTime keeps milliseconds only, and record files need both the microseconds and the kind.

#include <QString>
#include <QStringView>

#include <compare>
#include <optional>

class Timestamp {
public:
    static constexpr qint64 kMicrosPerSecond = 1'000'000;
    static constexpr qint64 kMicrosPerMinute = 60 * kMicrosPerSecond;
    static constexpr qint64 kMicrosPerDay = 86'400 * kMicrosPerSecond;

    Timestamp() = default;  // the epoch, UTC
    static Timestamp fromMicros(qint64 microsSinceEpoch, bool utc);
    static Timestamp fromMillis(qint64 millisSinceEpoch, bool utc);
    static Timestamp nowLocal();
    static Timestamp nowUtc();

    qint64 micros() const { return m_micros; }
    qint64 millis() const;
    bool isUtc() const { return m_utc; }

    Timestamp toUtc() const { return fromMicros(m_micros, true); }
    Timestamp toLocal() const { return fromMicros(m_micros, false); }
    Timestamp addMicros(qint64 d) const { return fromMicros(m_micros + d, m_utc); }
    Timestamp addDays(qint64 days) const { return addMicros(days * kMicrosPerDay); }
    qint64 microsTo(const Timestamp& later) const { return later.m_micros - m_micros; }

    // "2024-03-05T14:07:09.123" (+ "456" when microseconds are not zero) + "Z" for UTC.
    QString toIso() const;
    // Accepts that form and the usual ISO-8601 variants: a blank for "T", no fraction or up to
    // six fraction digits (more are cut), date only, "Z" or a numeric offset (making it UTC).
    static std::optional<Timestamp> parse(QStringView text);

    // Equality and order are by the instant; the kind does not take part.
    friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.m_micros == b.m_micros; }
    friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
        return a.m_micros <=> b.m_micros;
    }
    // Same instant and same kind.
    bool identical(const Timestamp& o) const { return m_micros == o.m_micros && m_utc == o.m_utc; }

private:
    qint64 m_micros = 0;
    bool m_utc = true;
};
