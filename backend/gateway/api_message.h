#pragma once
// The gateway's own request and response records: copied out of the HTTP server's objects so that
// handlers can run on pool threads after the server's request object is gone.

#include "platform/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class QHttpServerRequest;
class QHttpServerResponse;

struct ApiRequest {
    QByteArray method;  // "GET", "POST", ...
    QString path;       // percent-decoded path
    QByteArray rawPath;  // the path as sent (storage refuses encoded slashes, which decoding hides)
    QList<QPair<QString, QString>> query;  // decoded the way form encoding means it: '+' is a space
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;
    QString remoteAddress;  // the peer's IP address, for rate limits

    static ApiRequest from(const QHttpServerRequest& request);
    // Splits a raw query string into decoded pairs ("+" -> space, then percent-decoding).
    static QList<QPair<QString, QString>> parseQuery(const QByteArray& rawQuery);

    QByteArray header(const QByteArray& lowerName) const;
    std::optional<QString> queryValue(const QString& key) const;
};

struct ApiResponse {
    int status = 200;
    QByteArray contentType = "application/json; charset=utf-8";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static ApiResponse json(int status, const Json& value);
    static ApiResponse empty(int status);
    ApiResponse& withHeader(const QByteArray& name, const QByteArray& value);
    QHttpServerResponse toHttp() const;
};
