#pragma once
// The HTTP client the provider services (OpenAI, ElevenLabs) share: POST of a JSON text with chosen
// headers, and a plain GET. The owner creates it, hands it to services by reference and closes it;
// services never close a client they were given.

#include "platform/reply_timeout.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <memory>
#include <stdexcept>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpResponse {
    int status = 0;
    QByteArray bytes;
    // As received, in order; names keep the server's spelling.
    HttpHeaders headers;

    // The body decoded by the charset the reply declares; UTF-8 when it declares none (or one
    // this platform cannot decode). Decoded at each call: a large answer read as JSON is better
    // read through utf8(), which costs no copy when the body is UTF-8 already.
    QString text() const;
    // The body as UTF-8, as text() reads it: the bytes themselves when the reply declares UTF-8 or
    // no charset (or one this platform cannot decode) and they are valid UTF-8, else text()
    // encoded again.
    QByteArray utf8() const;

    bool isSuccess() const { return status >= 200 && status <= 299; }
    // First header of that name, compared without regard to case; empty when absent.
    QByteArray header(QByteArrayView name) const;
};

// What one exchange may take: its time-outs (a whole deadline among them), and the bytes of the
// answer's body it reads at most. The body is counted as it arrives; past the bound reading stops
// and the request fails, so an answer costs at most about twice the bound while it is read.
struct HttpLimits {
    HttpLimits(HttpTimeouts timeouts = {}, qint64 maxBytes = 0) : timeouts(timeouts), maxBytes(maxBytes) {}
    HttpTimeouts timeouts;
    // Zero: none.
    qint64 maxBytes = 0;
};

// A request that never produced an HTTP reply: connection, TLS or protocol failure, an address
// the client refuses, or a client closed by its owner. The message is one line of English and
// never carries request headers (where the API keys travel).
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpClient {
public:
    HttpClient();
    virtual ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends `body` (JSON text, UTF-8) with exactly the given headers besides the transport's own.
    // A request that runs past its time-outs, or whose answer is larger than its byte bound, fails
    // with HttpError (the message says which).
    virtual QCoro::Task<HttpResponse> postJson(QUrl url, HttpHeaders headers, QByteArray body, HttpLimits limits = {});
    virtual QCoro::Task<HttpResponse> get(QUrl url, HttpLimits limits = {});

    // Ends every request in flight (each fails with HttpError) and refuses new ones.
    void close();
    bool isClosed() const { return m_closed; }

    // Addresses this client talks to: https anywhere, plain http only to this machine, so a
    // mistyped or planted base address cannot send a key in clear over the network.
    static bool isAllowedUrl(const QUrl& url);

    // Decodes a body as `contentType` declares (see HttpResponse::text).
    static QString decodeBody(const QByteArray& bytes, const QByteArray& contentType);

private:
    QCoro::Task<HttpResponse> send(QUrl url, QByteArray method, HttpHeaders headers, QByteArray body,
                                   HttpLimits limits);
    void checkUsable(const QUrl& url) const;

    std::unique_ptr<QNetworkAccessManager> m_network;
    QSet<QNetworkReply*> m_inFlight;
    bool m_closed = false;
};
