#include "platform/http_client.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QCoro/QCoroNetworkReply>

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

}  // namespace

QByteArray HttpResponse::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

HttpClient::HttpClient() : m_network(std::make_unique<QNetworkAccessManager>()) {}

HttpClient::~HttpClient() {
    close();
}

QCoro::Task<HttpResponse> HttpClient::postJson(QUrl url, HttpHeaders headers, QByteArray body, HttpTimeouts timeouts) {
    co_return co_await send(std::move(url), QByteArrayLiteral("POST"), std::move(headers), std::move(body), timeouts);
}

QCoro::Task<HttpResponse> HttpClient::get(QUrl url, HttpTimeouts timeouts) {
    co_return co_await send(std::move(url), QByteArrayLiteral("GET"), HttpHeaders(), QByteArray(), timeouts);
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
    QByteArray charset;
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq > 0 && param.left(eq).trimmed().toLower() == "charset") {
            charset = param.mid(eq + 1).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) {
                charset = charset.mid(1, charset.size() - 2);
            }
            break;
        }
    }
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
                                           HttpTimeouts timeouts) {
    checkUsable(url);

    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    QNetworkReply* reply = method == "POST" ? m_network->post(request, body) : m_network->get(request);
    m_inFlight.insert(reply);
    const ReplyTimeout* timeout = ReplyTimeout::watch(reply, timeouts);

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
    response.bytes = reply->readAll();
    response.headers = reply->rawHeaderPairs();
    response.text = decodeBody(response.bytes, reply->rawHeader("Content-Type"));
    co_return response;
}
