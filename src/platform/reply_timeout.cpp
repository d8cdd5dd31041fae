/*
 * Aborts a network reply that stays silent too long or overruns its whole deadline. One timer
 * first runs with the connect limit and is restarted with the idle limit at each sign of progress;
 * a second, optional one is never restarted. Both end in fire(), and the flags set on the way let
 * description() tell which limit ran out.
 */
#include "platform/reply_timeout.h"

#include <QNetworkReply>
#include <QPointer>

namespace {

// Three significant digits without trailing zeros: 30000 ms gives "30 s", 1500 ms gives "1.5 s".
QString seconds(std::chrono::milliseconds span) {
    const double s = double(span.count()) / 1000.0;
    return QString::number(s, 'g', 3) + QStringLiteral(" s");
}

}  // namespace

ReplyTimeout* ReplyTimeout::watch(QNetworkReply* reply, HttpTimeouts timeouts) { return new ReplyTimeout(reply, timeouts); }

ReplyTimeout::ReplyTimeout(QNetworkReply* reply, HttpTimeouts timeouts)
    : QObject(reply), m_reply(reply), m_timeouts(timeouts) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ReplyTimeout::fire);
    connect(reply, &QNetworkReply::requestSent, this, &ReplyTimeout::activity);
    connect(reply, &QNetworkReply::uploadProgress, this, &ReplyTimeout::activity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyTimeout::activity);
    connect(reply, &QNetworkReply::downloadProgress, this, &ReplyTimeout::activity);
    connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
    m_timer.start(m_timeouts.connect);
    if (m_timeouts.total > std::chrono::milliseconds::zero()) {
        // A monotonic timer of its own: no byte of the answer restarts it.
        m_deadline.setSingleShot(true);
        m_deadline.setTimerType(Qt::PreciseTimer);
        connect(&m_deadline, &QTimer::timeout, this, &ReplyTimeout::passDeadline);
        connect(reply, &QNetworkReply::finished, &m_deadline, &QTimer::stop);
        m_deadline.start(m_timeouts.total);
    }
}

void ReplyTimeout::activity() {
    if (m_fired || m_reply->isFinished()) return;
    m_sent = true;
    m_timer.start(m_timeouts.idle);
}

void ReplyTimeout::fire() {
    if (m_reply->isFinished()) return;
    // Set before abort(), which emits finished, so that whoever handles that signal already finds
    // hasFired() true.
    m_fired = true;
    m_timer.stop();
    m_deadline.stop();
    m_reply->abort();
}

void ReplyTimeout::passDeadline() {
    if (m_reply->isFinished() || m_fired) return;
    m_deadlinePassed = true;
    fire();
}

QString ReplyTimeout::description() const {
    // Tested first, because m_sent is usually true as well when the deadline passes.
    if (m_deadlinePassed) return QStringLiteral("did not finish its answer within the deadline of %1").arg(seconds(m_timeouts.total));
    return m_sent ? QStringLiteral("did not answer within %1").arg(seconds(m_timeouts.idle))
                  : QStringLiteral("did not accept the connection within %1").arg(seconds(m_timeouts.connect));
}

void abortReplies(const QList<QNetworkReply*>& replies) {
    // A QPointer turns null when its reply is deleted, which aborting an earlier one may cause.
    QList<QPointer<QNetworkReply>> still;
    still.reserve(replies.size());
    for (QNetworkReply* reply : replies) still.append(reply);
    for (const auto& reply : still) {
        if (reply && reply->isRunning()) reply->abort();
    }
}
