#include "api_message.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QUrl>

namespace {

QByteArray methodName(QHttpServerRequest::Method m) {
    using M = QHttpServerRequest::Method;
    switch (m) {
    case M::Get: return "GET";
    case M::Put: return "PUT";
    case M::Delete: return "DELETE";
    case M::Post: return "POST";
    case M::Head: return "HEAD";
    case M::Options: return "OPTIONS";
    case M::Patch: return "PATCH";
    case M::Connect: return "CONNECT";
    case M::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

QString decodeComponent(QByteArray part) {
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

}  // namespace

QList<QPair<QString, QString>> ApiRequest::parseQuery(const QByteArray& rawQuery) {
    QList<QPair<QString, QString>> out;
    for (const QByteArray& item : rawQuery.split('&')) {
        if (item.isEmpty()) continue;
        const qsizetype eq = item.indexOf('=');
        if (eq < 0) out.append({decodeComponent(item), QString()});
        else out.append({decodeComponent(item.left(eq)), decodeComponent(item.mid(eq + 1))});
    }
    return out;
}

ApiRequest ApiRequest::from(const QHttpServerRequest& request) {
    ApiRequest r;
    r.method = methodName(request.method());
    const QUrl url = request.url();
    r.path = url.path(QUrl::FullyDecoded);
    r.rawPath = url.path(QUrl::FullyEncoded).toUtf8();
    r.query = parseQuery(url.query(QUrl::FullyEncoded).toUtf8());
    for (const auto& h : request.headers()) r.headers.append({h.first.toLower(), h.second});
    r.body = request.body();
    r.remoteAddress = request.remoteAddress().toString();
    return r;
}

QByteArray ApiRequest::header(const QByteArray& lowerName) const {
    QByteArray joined;
    for (const auto& h : headers) {
        if (h.first != lowerName) continue;
        if (!joined.isEmpty()) joined += ", ";
        joined += h.second;
    }
    return joined;
}

std::optional<QString> ApiRequest::queryValue(const QString& key) const {
    for (const auto& q : query)
        if (q.first == key) return q.second;
    return std::nullopt;
}

ApiResponse ApiResponse::json(int status, const Json& value) {
    ApiResponse r;
    r.status = status;
    r.body = json::dump(value);
    return r;
}

ApiResponse ApiResponse::empty(int status) {
    ApiResponse r;
    r.status = status;
    r.contentType.clear();
    return r;
}

ApiResponse& ApiResponse::withHeader(const QByteArray& name, const QByteArray& value) {
    headers.append({name, value});
    return *this;
}

QHttpServerResponse ApiResponse::toHttp() const {
    const auto code = static_cast<QHttpServerResponse::StatusCode>(status);
    QHttpServerResponse response = contentType.isEmpty() ? QHttpServerResponse(code)
                                                         : QHttpServerResponse(contentType, body, code);
    if (contentType.isEmpty() && !body.isEmpty()) response = QHttpServerResponse("text/plain", body, code);
    for (const auto& h : headers) response.addHeader(h.first, h.second);
    return response;
}
