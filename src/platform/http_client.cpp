#include "platform/http_client.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QCoro/QCoroNetworkReply>

#include <algorithm>
#include <memory>

namespace {

// Names only scheme, host and port: query strings of delivered-file addresses can carry
// signatures, and paths are of no use to the reader of the message.
QString describeOrigin(const QUrl& url) {
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString();
}

QString oneLine(QString text) {
    return text.simplified();
}

bool isTransportFailure(QNetworkReply::NetworkError error) {
    // Qt groups its error codes: below 100 the connection itself failed, 100 to 199 the proxy.
    // Codes from 200 on stand for an HTTP reply that did arrive with an error status.
    const int code = int(error);
    return code > 0 && code < 200;
}

// The charset parameter of a Content-Type value, unquoted; empty when there is none.
QByteArray declaredCharset(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq > 0 && param.left(eq).trimmed().toLower() == "charset") {
            QByteArray charset = param.mid(eq + 1).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) {
                charset = charset.mid(1, charset.size() - 2);
            }
            return charset;
        }
    }
    return {};
}

QString byteSize(qint64 bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    if (bytes >= 1024 && bytes % 1024 == 0) return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
}

HttpError tooLarge(const QUrl& url, qint64 bound) {
    return HttpError(oneLine(QStringLiteral("The answer from %1 was larger than its bound of %2; reading stopped.")
                                 .arg(describeOrigin(url), byteSize(bound)))
                         .toStdString());
}

// Qt's network thread reads no further ahead of this client than this: the body is counted (and
// refused past its bound) as it arrives, not once the whole of it sits in the reply's buffer.
constexpr qint64 kReadAhead = 256 * 1024;

// The body of one reply, taken as it arrives.
struct BodyReader {
    qint64 maxBytes = 0;
    QByteArray body;
    bool overflowed = false;

    // Takes what the reply holds; once the body would pass its bound, keeps nothing and aborts the
    // reply. The abort ends the reply at once, and what awaits it may destroy its client: nothing
    // is touched after it.
    void take(QNetworkReply* reply) {
        if (overflowed) return;
        const qint64 available = reply->bytesAvailable();
        if (available <= 0) return;
        if (maxBytes > 0 && body.size() + available > maxBytes) {
            overflowed = true;
            body = QByteArray();
            reply->abort();
            return;
        }
        const qsizetype at = body.size();
        const qint64 needed = at + available;
        if (body.capacity() < needed) {
            // Grown by half again at most up to the bound: while a larger buffer takes the place
            // of the last, the two together stay within twice the bound.
            qint64 grown = std::max<qint64>(needed, body.capacity() + body.capacity() / 2);
            if (maxBytes > 0) grown = std::min(grown, maxBytes);
            body.reserve(grown);
        }
        body.resize(at + available);
        const qint64 read = reply->read(body.data() + at, available);
        body.resize(at + std::max<qint64>(read, 0));
    }

    // The declared length already passes the bound: nothing is read.
    void checkDeclared(QNetworkReply* reply) {
        if (overflowed || maxBytes <= 0) return;
        bool ok = false;
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && declared > maxBytes) {
            overflowed = true;
            reply->abort();
        } else if (ok && declared > 0 && body.capacity() < declared) {
            body.reserve(declared);
        }
    }
};

}  // namespace

QByteArray HttpResponse::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

QString HttpResponse::text() const {
    return HttpClient::decodeBody(bytes, header("Content-Type"));
}

QByteArray HttpResponse::utf8() const {
    const QByteArray charset = declaredCharset(header("Content-Type"));
    const bool utf8 = charset.isEmpty() || QStringDecoder::encodingForName(charset.constData()) == QStringConverter::Utf8 ||
                      !QStringDecoder(charset.constData()).isValid();
    // Bytes that are not UTF-8 after all read as text() reads them (with replacement characters).
    if (utf8 && QByteArrayView(bytes).isValidUtf8()) return bytes;
    return text().toUtf8();
}

HttpClient::HttpClient() : m_network(std::make_unique<QNetworkAccessManager>()) {}

HttpClient::~HttpClient() {
    close();
}

QCoro::Task<HttpResponse> HttpClient::postJson(QUrl url, HttpHeaders headers, QByteArray body, HttpLimits limits) {
    co_return co_await send(std::move(url), QByteArrayLiteral("POST"), std::move(headers), std::move(body), limits);
}

QCoro::Task<HttpResponse> HttpClient::get(QUrl url, HttpLimits limits) {
    co_return co_await send(std::move(url), QByteArrayLiteral("GET"), HttpHeaders(), QByteArray(), limits);
}

void HttpClient::close() {
    m_closed = true;
    // Their callers may go as far as destroying this client: nothing of it is touched after this.
    const QList<QNetworkReply*> replies = m_inFlight.values();
    m_inFlight.clear();
    abortReplies(replies);
}

bool HttpClient::isAllowedUrl(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return true;
    }
    if (scheme != QLatin1String("http")) {
        return false;
    }
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost")) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString HttpClient::decodeBody(const QByteArray& bytes, const QByteArray& contentType) {
    const QByteArray charset = declaredCharset(contentType);
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) {
            return decoder.decode(bytes);
        }
    }
    return QString::fromUtf8(bytes);
}

void HttpClient::checkUsable(const QUrl& url) const {
    if (m_closed) {
        throw HttpError("The HTTP client is closed.");
    }
    if (!isAllowedUrl(url)) {
        throw HttpError(oneLine(QStringLiteral("Refusing to connect to %1: only https addresses, or http on this "
                                               "machine, are allowed.")
                                    .arg(url.isValid() ? describeOrigin(url) : QStringLiteral("an invalid address")))
                            .toStdString());
    }
}

QCoro::Task<HttpResponse> HttpClient::send(QUrl url, QByteArray method, HttpHeaders headers, QByteArray body,
                                           HttpLimits limits) {
    checkUsable(url);

    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    QNetworkReply* reply = method == "POST" ? m_network->post(request, body) : m_network->get(request);
    m_inFlight.insert(reply);
    const ReplyTimeout* timeout = ReplyTimeout::watch(reply, limits.timeouts);
    auto reader = std::make_shared<BodyReader>();
    reader->maxBytes = limits.maxBytes;
    reply->setReadBufferSize(kReadAhead);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, reader] { reader->checkDeclared(reply); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, reader] { reader->take(reply); });

    co_await reply;

    // Still owned here: close() only aborts, it never deletes.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });
    const bool wasClosed = !m_inFlight.remove(reply);

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const auto error = reply->error();
    if (error == QNetworkReply::OperationCanceledError && wasClosed) {
        throw HttpError(oneLine(QStringLiteral("Request to %1 was cancelled because its client was closed.")
                                    .arg(describeOrigin(url)))
                            .toStdString());
    }
    if (reader->overflowed) {
        throw tooLarge(url, limits.maxBytes);
    }
    if (timeout->hasFired()) {
        throw HttpError(oneLine(QStringLiteral("Request to %1 timed out: the server %2.").arg(describeOrigin(url), timeout->description()))
                            .toStdString());
    }
    if (isTransportFailure(error) || !statusAttribute.isValid()) {
        throw HttpError(oneLine(QStringLiteral("Network request to %1 failed: %2")
                                    .arg(describeOrigin(url), reply->errorString().replace(url.toString(), describeOrigin(url))))
                            .toStdString());
    }

    HttpResponse response;
    response.status = statusAttribute.toInt();
    reader->take(reply);
    if (reader->overflowed) {
        throw tooLarge(url, limits.maxBytes);
    }
    response.bytes = std::move(reader->body);
    response.headers = reply->rawHeaderPairs();
    co_return response;
}
