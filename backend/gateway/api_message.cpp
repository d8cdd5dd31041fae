#include "api_message.h"

#include "platform/json.h"

#include <QFile>
#include <QUrl>

#include <unistd.h>

namespace {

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

ApiRequest ApiRequest::fromTarget(const QByteArray& method, const QByteArray& target) {
    ApiRequest r;
    r.method = method;
    // The scheme and host only keep a target starting "//" from reading as an authority.
    const QUrl url = QUrl::fromEncoded("http://localhost" + target);
    r.path = url.path(QUrl::FullyDecoded);
    r.rawPath = url.path(QUrl::FullyEncoded).toUtf8();
    r.query = parseQuery(url.query(QUrl::FullyEncoded).toUtf8());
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

namespace {

// Calls `structural` with each byte of `text` outside its strings and with each string's opening
// quote (what is inside a string, escapes included, is skipped); stops early when it answers false.
template <typename F>
bool forEachStructuralByte(const QByteArray& text, F structural) {
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else {
            if (c == '"') inString = true;
            if (!structural(c)) return false;
        }
    }
    return true;
}

}  // namespace

qint64 jsonParseCost(const QByteArray& text) {
    // Each comma, colon and opening bracket begins one more value (a member's colon its value
    // beside its key).
    qint64 values = 1;
    qint64 members = 0;
    qint64 strings = 0;
    forEachStructuralByte(text, [&](char c) {
        if (c == ',' || c == '[' || c == '{') ++values;
        else if (c == ':') ++members;
        else if (c == '"') ++strings;
        return true;
    });
    return kJsonValueCost * values + kJsonMemberCost * members + kJsonStringCost * strings + kJsonTextCopies * qint64(text.size());
}

Json parseRequestJson(const QByteArray& text) {
    // One pass over the bytes before parsing: brackets inside strings do not count.
    int depth = 0;
    const bool shallow = forEachStructuralByte(text, [&](char c) {
        if (c == '[' || c == '{') return ++depth <= kMaxJsonDepth;
        if (c == ']' || c == '}') --depth;
        return true;
    });
    if (!shallow) return Json(Json::value_t::discarded);
    return json::parse(text);
}

SpooledBody::~SpooledBody() {
    if (!path.isEmpty()) QFile::remove(path);
    if (lockFd >= 0) ::close(lockFd);
}

FileBody::~FileBody() {
    if (fd >= 0) ::close(fd);
}
