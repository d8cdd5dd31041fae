#include "realtime_listener.h"

#include <libpq-fe.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

// Payloads handed over together at most, so that the receiver takes a burst in pieces of a few
// milliseconds of its time.
constexpr qsizetype kMostHandedOver = 2048;

}  // namespace

RealtimeListener::RealtimeListener(PgLogin login, QByteArray channel, QObject* parent)
    : QThread(parent), m_login(std::move(login)), m_channel(std::move(channel)) {}

RealtimeListener::~RealtimeListener() {
    stop();
    wait();
}

void RealtimeListener::stop() { m_stop = true; }

void RealtimeListener::release(int count, qint64 bytes) {
    m_backlog -= count;
    m_backlogBytes -= bytes;
}

namespace {

qint64 nowMs() { return QDeadlineTimer::current().deadline(); }

// Sends `sql` and waits for its end until `deadline` (monotonic ms); false, with `why`, when it
// failed or was not answered in time.
bool roundTrip(PGconn* conn, const QByteArray& sql, qint64 deadline, QString* why) {
    if (PQsendQuery(conn, sql.constData()) != 1) {
        *why = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
        return false;
    }
    bool ok = true;
    for (;;) {
        const int flushed = PQflush(conn);
        if (flushed < 0) {
            *why = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
            return false;
        }
        if (flushed == 0 && !PQisBusy(conn)) {
            PGresult* res = PQgetResult(conn);
            if (!res) return ok;
            if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) {
                ok = false;
                *why = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
            }
            PQclear(res);
            continue;
        }
        const qint64 left = deadline - nowMs();
        if (left <= 0) {
            *why = QStringLiteral("no answer within the deadline");
            return false;
        }
        pollfd waiting{PQsocket(conn), short(POLLIN | (flushed > 0 ? POLLOUT : 0)), 0};
        if (::poll(&waiting, 1, int(std::min<qint64>(left, 200))) < 0 && errno != EINTR) {
            *why = QStringLiteral("cannot wait on the socket");
            return false;
        }
        if (PQconsumeInput(conn) != 1) {
            *why = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
            return false;
        }
    }
}

}  // namespace

void RealtimeListener::run() {
    const QByteArray port = QByteArray::number(m_login.port);
    const QByteArray host = m_login.host.toUtf8(), db = m_login.database.toUtf8(), user = m_login.user.toUtf8(),
                     password = m_login.password.toUtf8();
    // The session's time-outs, as every other connection of the process has them, and the link's
    // keepalives, user time-out and TLS.
    const QByteArray options = PgConnection::sessionOptions();
    const auto link = PgConnection::linkParameters();
    std::vector<const char*> keys{"host", "port", "dbname", "user", "password", "application_name", "options"};
    std::vector<const char*> values{host.constData(), port.constData(), db.constData(), user.constData(), password.constData(),
                                    "tivorn-backend-realtime", options.constData()};
    for (const auto& [key, value] : link) {
        keys.push_back(key.constData());
        values.push_back(value.constData());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    const int deadlineMs = std::max(1, PgConnection::link().deadlineMs);
    // After this long without a word from the server, the listener asks it for one.
    const int probeAfterMs = std::clamp(deadlineMs / 2, 500, 5000);
    int backoffMs = 200;
    bool listenedBefore = false;
    QString lastFailure;
    while (!m_stop) {
        PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
        if (PQstatus(conn) != CONNECTION_OK) {
            // Said once per cause, not at every retry.
            const QString why = QString::fromUtf8(PQerrorMessage(conn)).simplified();
            if (why != lastFailure)
                std::fprintf(stderr, "%s: realtime listener cannot connect: %s; retrying\n",
                             qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(why));
            lastFailure = why;
            PQfinish(conn);
            for (int waited = 0; waited < backoffMs && !m_stop; waited += 50) msleep(50);
            backoffMs = std::min(backoffMs * 2, 5000);
            continue;
        }
        PQsetnonblocking(conn, 1);
        // The channel name is a fixed identifier of ours, never outside input.
        QString why;
        if (!roundTrip(conn, "LISTEN " + m_channel, nowMs() + deadlineMs, &why)) {
            if (why != lastFailure)
                std::fprintf(stderr, "%s: realtime listener cannot listen: %s; retrying\n",
                             qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(why));
            lastFailure = why;
            PQfinish(conn);
            for (int waited = 0; waited < 500 && !m_stop; waited += 50) msleep(50);
            continue;
        }
        lastFailure.clear();
        backoffMs = 200;
        emit listening();
        if (listenedBefore) emit relistened();
        listenedBefore = true;
        const int fd = PQsocket(conn);
        qint64 lastHeard = nowMs();
        qint64 probeSent = 0;  // when the outstanding probe was sent; 0: none
        QString lostWhy;
        while (!m_stop && PQstatus(conn) == CONNECTION_OK) {
            pollfd waiting{fd, POLLIN, 0};
            const int ready = ::poll(&waiting, 1, 200);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) {
                // Nothing to read: the link is proven by a probe after a silence, and given up
                // when the probe goes unanswered.
                const qint64 now = nowMs();
                if (probeSent != 0 && now - probeSent >= deadlineMs) {
                    lostWhy = QStringLiteral("the database did not answer within %1 ms").arg(deadlineMs);
                    break;
                }
                if (probeSent == 0 && now - lastHeard >= probeAfterMs) {
                    if (PQsendQuery(conn, "SELECT 1") != 1 || PQflush(conn) < 0) {
                        lostWhy = QString::fromUtf8(PQerrorMessage(conn)).simplified();
                        break;
                    }
                    probeSent = now;
                }
                continue;
            }
            lastHeard = nowMs();
            QList<QByteArray> read;
            auto handOver = [&] {
                if (m_together && !read.isEmpty()) emit notifiedTogether(read);
                else
                    for (const QByteArray& payload : read) emit notified(payload);
                read.clear();
            };
            auto full = [this] {
                return (m_maxBacklog > 0 && m_backlog >= m_maxBacklog) ||
                       (m_maxBacklogBytes > 0 && m_backlog > 0 && m_backlogBytes >= m_maxBacklogBytes);
            };
            // Everything the server has sent is read before it is handed over: one read takes
            // only what fits the connection's buffer (a few dozen changes), and a burst read that
            // way, a wait on the socket and a hand-over each, lags behind the server; a change that
            // follows a burst would wait the longer for it.
            bool lost = false;
            for (;;) {
                if (!PQconsumeInput(conn)) {
                    lost = true;
                    lostWhy = QString::fromUtf8(PQerrorMessage(conn)).simplified();
                    break;
                }
                bool any = false;
                while (PGnotify* n = PQnotifies(conn)) {
                    any = true;
                    const QByteArray payload(n->extra);
                    PQfreemem(n);
                    // The receiver is behind: wait for it before handing over more. What the
                    // server sends meanwhile stays in the socket, then in the database's
                    // notification queue.
                    if (full()) {
                        handOver();
                        while (!m_stop && full()) msleep(2);
                    }
                    ++m_backlog;
                    m_backlogBytes += payload.size();
                    read.append(payload);
                }
                if (!any || m_stop || read.size() >= kMostHandedOver) break;
            }
            handOver();
            if (lost) break;
            // The probe's answer: the link holds.
            while (probeSent != 0 && !PQisBusy(conn)) {
                PGresult* res = PQgetResult(conn);
                if (!res) {
                    probeSent = 0;
                    break;
                }
                PQclear(res);
            }
        }
        if (!m_stop)
            std::fprintf(stderr, "%s: realtime listener lost its link to the database (%s); connecting again\n",
                         qUtf8Printable(QCoreApplication::applicationName()),
                         qUtf8Printable(lostWhy.isEmpty() ? QStringLiteral("the connection ended") : lostWhy));
        PQfinish(conn);
    }
}
