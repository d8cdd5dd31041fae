#pragma once
// A realtime socket of the array protocol (vsn 2.0.0) for the gateway's tests, with the frames it
// receives sorted by kind. Header-only: only the programs that link Qt WebSockets include it.

#include "platform/json.h"

#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <memory>

struct RealtimeTestClient {
    QWebSocket ws;
    QList<Json> replies;          // phx_reply frames of channels
    QList<qsizetype> replySizes;  // their sizes on the wire
    QList<Json> changes;          // postgres_changes payloads
    QList<Json> closes;           // phx_close frames, and system frames with an error
};

// A frame of the array protocol: [join_ref, ref, topic, event, payload], both refs `ref`.
inline QString realtimeTestFrame(const std::string& ref, const std::string& topic, const char* event, const Json& payload) {
    return QString::fromUtf8(json::dump(Json::array({ref, ref, topic, event, payload})));
}

// Opens a client on `url` that sends a heartbeat at each tick of `heartbeat` (so it stays clear of
// the idle time-out); none when it does not connect within ten seconds.
inline std::unique_ptr<RealtimeTestClient> openRealtimeTestClient(const QUrl& url, QTimer& heartbeat) {
    auto client = std::make_unique<RealtimeTestClient>();
    RealtimeTestClient* c = client.get();
    QObject::connect(&c->ws, &QWebSocket::textMessageReceived, &c->ws, [c](const QString& t) {
        const Json frame = json::parse(t.toUtf8());
        if (!frame.is_array() || frame.size() != 5 || frame[2] == "phoenix") return;
        if (frame[3] == "phx_reply") {
            c->replies.append(frame);
            c->replySizes.append(t.size());
        } else if (frame[3] == "postgres_changes") {
            c->changes.append(frame[4]);
        } else if (frame[3] == "phx_close" || (frame[3] == "system" && json::at(frame[4], "status") == "error")) {
            c->closes.append(frame);
        }
    });
    QObject::connect(&heartbeat, &QTimer::timeout, &c->ws, [c] {
        if (c->ws.state() == QAbstractSocket::ConnectedState) c->ws.sendTextMessage(QStringLiteral(R"([null,"hb","phoenix","heartbeat",{}])"));
    });
    QSignalSpy connected(&c->ws, &QWebSocket::connected);
    c->ws.open(url);
    if (!connected.wait(10000) && connected.isEmpty()) return nullptr;
    return client;
}
