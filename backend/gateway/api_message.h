#pragma once
// The gateway's own request and response records: plain values the transport fills in and writes
// out, so handlers run on pool threads with nothing tied to a connection.

#include "platform/json_fwd.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

class HeldBytes;

// Deepest nesting of arrays and objects a request body or realtime frame may have: handling a
// value recurses once per level (copies, printing, SQL building), so without a bound a small body
// can exhaust a thread's stack.
inline constexpr int kMaxJsonDepth = 512;

// The one parser of outside JSON (request bodies, realtime frames): a text nested deeper than
// kMaxJsonDepth gives a discarded value, exactly as invalid JSON does, so each caller answers it
// with its own "invalid JSON" error.
Json parseRequestJson(const QByteArray& text);

// What parsing `text` builds at its peak, estimated in one pass over it before: each value (its
// slot in its array or object, with the spare room the container grows by), each member's key,
// each string (a string value's own allocation), and the text three times over: the parser's
// copy of a text with no room behind it, its buffer of the strings read, and the strings taken
// out of it. Measured for the JSON type and parser the program uses.
inline constexpr qint64 kJsonValueCost = 56;
inline constexpr qint64 kJsonMemberCost = 56;
inline constexpr qint64 kJsonStringCost = 48;
inline constexpr qint64 kJsonTextCopies = 3;
qint64 jsonParseCost(const QByteArray& text);

// A request body the transport kept in a file instead of memory (storage uploads). The file is
// removed when the last holder lets go of it, unless a handler took it (renamed it) before.
// While it is held, the file is locked (flock, through `lockFd`), so a server starting on the
// same data folder can tell it from what a stopped server left.
struct SpooledBody {
    QString path;
    qint64 size = 0;
    int lockFd = -1;
    ~SpooledBody();
};

// A reply body read from an open file as it is sent, in bounded pieces, instead of being held in
// memory: `length` bytes from `offset`. The descriptor is closed with the last holder.
struct FileBody {
    int fd = -1;
    qint64 offset = 0;
    qint64 length = 0;
    ~FileBody();
};

struct ApiRequest {
    QByteArray method;  // "GET", "POST", ...
    QString path;       // percent-decoded path
    QByteArray rawPath;  // the path as sent (storage refuses encoded slashes, which decoding hides)
    QList<QPair<QString, QString>> query;  // decoded the way form encoding means it: '+' is a space
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;
    std::shared_ptr<SpooledBody> spooled;  // instead of `body`, for the routes that ask for it
    QString remoteAddress;  // the peer's IP address, for rate limits
    // The body's charge against the transport's memory budget (memory_budget.h), given back when
    // the last copy of the request ends; a handler grows it by what it builds from the body. None
    // for requests made without the transport.
    std::shared_ptr<HeldBytes> held;

    // Fills method, paths and query from a request target as sent ("/rest/v1/decks?select=id").
    static ApiRequest fromTarget(const QByteArray& method, const QByteArray& target);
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
    std::shared_ptr<FileBody> file;  // when set, the body is sent from it and `body` is unused

    static ApiResponse json(int status, const Json& value);
    static ApiResponse empty(int status);
    ApiResponse& withHeader(const QByteArray& name, const QByteArray& value);
};
