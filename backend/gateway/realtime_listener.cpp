#include "realtime_listener.h"

#include <libpq-fe.h>

#include <sys/select.h>

#include <cstdio>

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

void RealtimeListener::run() {
    const QByteArray port = QByteArray::number(m_login.port);
    const QByteArray host = m_login.host.toUtf8(), db = m_login.database.toUtf8(), user = m_login.user.toUtf8(),
                     password = m_login.password.toUtf8();
    // The session's time-outs, as every other connection of the process has them.
    const QByteArray options = PgConnection::sessionOptions();
    const char* keys[] = {"host", "port", "dbname", "user", "password", "application_name", "connect_timeout", "options", nullptr};
    const char* values[] = {host.constData(), port.constData(), db.constData(), user.constData(), password.constData(),
                            "tivorn-backend-realtime", "10", options.constData(), nullptr};
    int backoffMs = 200;
    while (!m_stop) {
        PGconn* conn = PQconnectdbParams(keys, values, 0);
        if (PQstatus(conn) != CONNECTION_OK) {
            std::fprintf(stderr, "tivorn-backend: realtime listener cannot connect; retrying\n");
            PQfinish(conn);
            for (int waited = 0; waited < backoffMs && !m_stop; waited += 50) msleep(50);
            backoffMs = std::min(backoffMs * 2, 5000);
            continue;
        }
        // The channel name is a fixed identifier of ours, never outside input.
        PGresult* res = PQexec(conn, ("LISTEN " + m_channel).constData());
        const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        if (!ok) {
            PQfinish(conn);
            msleep(500);
            continue;
        }
        backoffMs = 200;
        emit listening();
        const int fd = PQsocket(conn);
        while (!m_stop && PQstatus(conn) == CONNECTION_OK) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval timeout{0, 200000};
            const int ready = select(fd + 1, &set, nullptr, nullptr, &timeout);
            if (ready < 0) break;
            if (ready == 0) continue;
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
        }
        PQfinish(conn);
    }
}
