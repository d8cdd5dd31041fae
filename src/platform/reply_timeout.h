#pragma once
// Time limits for one network reply: a server that accepts a connection and then says nothing
// must not keep a request (and whatever waits for it) forever.

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

class QNetworkReply;

struct HttpTimeouts {
    // Until the request has been sent over a connection.
    std::chrono::milliseconds connect{15'000};
    // Then, the longest silence between two pieces of the exchange.
    std::chrono::milliseconds idle{30'000};
    // The whole exchange, from the request to the answer's last byte, however steadily the server
    // sends: a server that trickles its answer restarts the silence limit with every byte. Zero:
    // none.
    std::chrono::milliseconds total{0};

    // Provider calls that think before they answer (image generation, chat completions, speech).
    // Their answers are not streamed, so the whole thinking time is silence, and an answer cut
    // off has been paid for all the same: they wait as long as the providers' own clients do.
    static HttpTimeouts longRunning() { return HttpTimeouts{.connect = std::chrono::seconds(15), .idle = std::chrono::minutes(10)}; }
    // The same limits with a whole deadline.
    HttpTimeouts within(std::chrono::milliseconds deadline) const {
        HttpTimeouts limits = *this;
        limits.total = deadline;
        return limits;
    }
};

// Aborts every reply of `replies` that is still there. Aborting resumes the coroutines awaiting a
// reply right away, and they may go as far as destroying the replies' owner, so the list is a copy
// and each reply is checked before it is touched.
void abortReplies(const QList<QNetworkReply*>& replies);

// Aborts a reply that runs past its limits; a child of the reply, so it goes with it.
class ReplyTimeout final : public QObject {
    Q_OBJECT
public:
    static ReplyTimeout* watch(QNetworkReply* reply, HttpTimeouts timeouts);

    bool hasFired() const { return m_fired; }
    // The whole deadline ran out (rather than a silence).
    bool deadlinePassed() const { return m_deadlinePassed; }
    // What ran out, to follow "the server": "did not answer within 30 s" and the like.
    QString description() const;

private:
    ReplyTimeout(QNetworkReply* reply, HttpTimeouts timeouts);
    void activity();
    void fire();
    void passDeadline();

    QNetworkReply* m_reply;
    HttpTimeouts m_timeouts;
    QTimer m_timer;
    QTimer m_deadline;
    bool m_sent = false;
    bool m_fired = false;
    bool m_deadlinePassed = false;
};
