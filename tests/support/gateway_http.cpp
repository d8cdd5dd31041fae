/*
 * Talks HTTP to a gateway at two levels: through Qt's network classes, and as bytes written
 * straight to a loopback socket. sendGatewayRequest blocks in a local event loop until its reply
 * finishes. rawRequest opens its own socket, writes head and body together and hands the socket to
 * readRawReply, which gathers bytes until the reply is complete, the connection ends or time runs
 * out. The functions share no state, so a caller that keeps the socket can combine openRaw,
 * rawRequestHead and readRawReply itself.
 */
#include "gateway_http.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrl>

QString GatewayReply::text(const char* key) const {
    const Json v = json::at(json(), key);
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

GatewayReply sendGatewayRequest(QNetworkAccessManager& nam, const QByteArray& method, const QString& url, const QByteArray& body,
                                const QList<QPair<QByteArray, QByteArray>>& headers, const QString& apiKey) {
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("apikey", apiKey.toUtf8());
    // Set after the API key, so a caller's own "apikey" entry replaces it; of two entries with one
    // name the last wins.
    for (const auto& h : headers) request.setRawHeader(h.first, h.second);
    QNetworkReply* reply = nam.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Without an HTTP reply the status attribute is unset and toInt() gives 0.
    GatewayReply r{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), {}};
    for (const auto& pair : reply->rawHeaderPairs()) r.headers.insert(pair.first.toLower(), pair.second);
    reply->deleteLater();
    return r;
}

QByteArray rawRequestHead(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headers, qint64 length) {
    QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const QByteArray& h : headers) head += h + "\r\n";
    if (length >= 0) head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    return head + "\r\n";
}

QByteArray storedBytes(int size, char seed) {
    QByteArray data(size, Qt::Uninitialized);
    // With seed 1 the bytes run 1, 32, 63 and so on; as 31 is odd, the pattern repeats only after
    // 256 bytes.
    for (int i = 0; i < size; ++i) data[i] = char((i * 31 + seed) & 0xff);
    return data;
}

QByteArray storedETag(const QByteArray& bytes) { return '"' + QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + '"'; }

QByteArray RawReply::header(const QByteArray& lowerName) const {
    // Only the line is lower-cased, so the name must come in lower case. The colon keeps "content"
    // from matching "content-length", and the first match wins.
    for (const QByteArray& line : headerLines)
        if (line.toLower().startsWith(lowerName + ':')) return line.mid(lowerName.size() + 1).trimmed();
    return {};
}

RawReply readRawReply(QTcpSocket& socket, int timeoutMs) {
    RawReply r;
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    qsizetype headerEnd = -1;
    qint64 length = -1;
    while (timer.elapsed() < timeoutMs) {
        data += socket.readAll();
        while (headerEnd < 0 && data.startsWith("HTTP/1.1 100") && data.contains("\r\n\r\n")) data = data.mid(data.indexOf("\r\n\r\n") + 4);
        if (headerEnd < 0 && !data.startsWith("HTTP/1.1 100") && (headerEnd = data.indexOf("\r\n\r\n")) >= 0) {
            r.headerLines = data.left(headerEnd).split('\n');
            for (QByteArray& line : r.headerLines) line = line.trimmed();
            r.status = r.headerLines.value(0).split(' ').value(1).toInt();
            // -1 means that no length was given: the body then runs until the connection closes or
            // the time is up.
            length = r.header("content-length").isEmpty() ? -1 : r.header("content-length").toLongLong();
        }
        // With the head ending at 100 and a length of 20, the body starts at 104 and the reply is
        // complete at 124 bytes.
        if (headerEnd >= 0 && length >= 0 && data.size() >= headerEnd + 4 + length) break;
        // A reply complete by its length has left the loop above, so `closed` stays false for it
        // even if the server closes right afterwards.
        if (socket.state() != QAbstractSocket::ConnectedState) {
            data += socket.readAll();
            r.closed = true;
            break;
        }
        // Short waits let the loop check its own timer and the socket's state again.
        socket.waitForReadyRead(50);
    }
    if (headerEnd >= 0) r.body = data.mid(headerEnd + 4, length >= 0 ? length : -1);
    return r;
}

bool openRaw(QTcpSocket& socket, quint16 port) {
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(10000);
}

RawReply rawRequest(quint16 port, const QString& apiKey, const QByteArray& method, const QByteArray& path,
                    const QList<QByteArray>& headers, const QByteArray& body, const QString& from, const QByteArray& prefix) {
    QTcpSocket socket;
    // The source address has to be bound before connecting, which would otherwise pick one.
    if (!from.isEmpty() && !socket.bind(QHostAddress(from))) return {};
    if (!openRaw(socket, port)) return {};
    QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + apiKey.toUtf8() + "\r\n";
    for (const QByteArray& h : headers) head += h + "\r\n";
    if (method != "GET") head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    socket.write(prefix + head + "\r\n" + body);
    return readRawReply(socket);
}

QByteArray maskedTextFrame(const QByteArray& payload) {
    QByteArray frame;
    frame.append(char(0x81));
    if (payload.size() < 126) {
        frame.append(char(0x80 | payload.size()));
    } else {
        // Sizes from 126 up put 126 in the length field and the real size in two bytes, high byte
        // first: 300 becomes 0x01 0x2C.
        frame.append(char(0x80 | 126));
        frame.append(char((payload.size() >> 8) & 0xff));
        frame.append(char(payload.size() & 0xff));
    }
    const quint32 mask = QRandomGenerator::global()->generate();
    // The same four bytes are sent and used for the XOR below, so the receiver recovers the
    // payload by repeating it.
    const char key[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
    frame.append(key, 4);
    for (qsizetype i = 0; i < payload.size(); ++i) frame.append(char(payload[i] ^ key[i % 4]));
    return frame;
}
