#pragma once
// The Phoenix channel frames of the realtime service (protocol version 1.0.0: one JSON object
// per text frame) and the postgres-changes pieces built on them. Pure: no socket.

#include "platform/json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace realtime {

struct Message {
    QString topic;
    QString event;
    Json payload = Json::object();
    std::optional<QString> ref;
    std::optional<QString> joinRef;

    QByteArray encode() const;
    // None for a frame that is not such an object (or lacks topic or event).
    static std::optional<Message> decode(const QByteArray& frame);
};

struct PostgresBinding {
    QString event = QStringLiteral("*");
    QString schema = QStringLiteral("public");
    QString table;
    QString filter;  // "column=eq.value"; empty: every row
    std::optional<qint64> id;  // given by the server's join reply

    Json toJson() const;
};

// One row change as delivered to a channel.
struct PostgresChange {
    QList<qint64> ids;
    QString schema;
    QString table;
    QString eventType;  // INSERT, UPDATE or DELETE
    QString commitTimestamp;
    Json newRecord = Json::object();
    Json oldRecord = Json::object();

    static std::optional<PostgresChange> fromPayload(const Json& payload);
};

// ws(s)://<host>/realtime/v1/websocket?apikey=<key>&vsn=1.0.0 for the project address.
QUrl socketUrl(const QUrl& projectUrl, const QString& apiKey);
QString topicFor(const QString& channelName);
// "column=eq.value", the form the realtime service reads as a row filter.
QString eqFilter(const QString& column, const QString& value);

Json joinPayload(const QList<PostgresBinding>& bindings, const QString& accessToken);
// Reads the server's bindings from a join reply's response and gives them their ids. False
// when the reply does not confirm every requested binding in order.
bool applyJoinReply(const Json& response, QList<PostgresBinding>& bindings);
// Whether `change` belongs to one of `bindings` (by id, and by event unless it is "*").
bool matches(const PostgresChange& change, const QList<PostgresBinding>& bindings);

}  // namespace realtime
