#pragma once
// Plain HTTP against a test gateway, below the application's own client: a request with chosen
// method, headers and API key (redirects not followed), and one reply read straight off a socket,
// for tests that send what no well-behaved client would.

#include "platform/json.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

class QNetworkAccessManager;
class QTcpSocket;

struct GatewayReply {
    int status = 0;
    QByteArray body;
    QHash<QByteArray, QByteArray> headers;  // lower-case names

    Json json() const { return json::parse(body); }
    // A text member of the JSON body; empty when absent or not text.
    QString text(const char* key) const;
    // The storage API's own status, which it puts in the body.
    QString storageStatus() const { return text("statusCode"); }
};

// Sends one request and waits for its reply; `apiKey` goes in the "apikey" header.
GatewayReply sendGatewayRequest(QNetworkAccessManager& nam, const QByteArray& method, const QString& url, const QByteArray& body,
                                const QList<QPair<QByteArray, QByteArray>>& headers, const QString& apiKey);

struct RawReply {
    int status = 0;
    QList<QByteArray> headerLines;
    QByteArray body;
    bool closed = false;  // the server closed the connection

    QByteArray header(const QByteArray& lowerName) const;
};

// The head of a request as it goes on the wire: the request line, Host, `headers` and, unless
// `length` is negative, Content-Length.
QByteArray rawRequestHead(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headers, qint64 length);

// `size` bytes to store that differ with `seed` and along the object.
QByteArray storedBytes(int size, char seed);
// The ETag storage gives `bytes`: their MD5 in hex, quoted.
QByteArray storedETag(const QByteArray& bytes);

// Reads one HTTP reply from `socket` (bounded wait): status, headers, and the body by its length.
// Interim replies (100 Continue) are skipped.
RawReply readRawReply(QTcpSocket& socket, int timeoutMs = 30000);

// Connects `socket` to the loopback port; false when that does not happen within ten seconds.
bool openRaw(QTcpSocket& socket, quint16 port);

// One request on a fresh connection to the loopback port, with the "apikey" header and, unless it
// is a GET, a JSON body; its reply (status 0 when none came). `from` names the loopback address
// the connection comes from (another client address to the gateway); empty, the system's choice.
// `prefix` goes before the request (a PROXY header, as a balancer sends it).
RawReply rawRequest(quint16 port, const QString& apiKey, const QByteArray& method, const QByteArray& path,
                    const QList<QByteArray>& headers, const QByteArray& body = {}, const QString& from = {},
                    const QByteArray& prefix = {});

// A masked WebSocket text frame of `payload` (under 64 KiB), as a client sends it.
QByteArray maskedTextFrame(const QByteArray& payload);
