/*
 * Runs a small HTTP/1.1 server on the test's own event loop. Bytes gather per socket until a
 * request is complete; it is then parsed and passed to handle(), which parks it if its path is
 * held, or picks a reply from the object store or the scripts and records the request.
 * writeReply() sends the answer or plays out the misbehaviour its fields ask for. The static
 * builders only fill in a FakeReply, so a test can change its delay or headers before queuing it.
 */
#include "fake_provider_server.h"

#include "platform/base64.h"

#include <QHostAddress>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

std::optional<QByteArray> RecordedRequest::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Names are lower-cased only for the comparison; the headers returned keep their spelling, order
// and duplicates.
QList<std::pair<QByteArray, QByteArray>> callerHeaders(const RecordedRequest& request) {
    static const QSet<QByteArray> transport{"host", "content-length", "connection", "accept-encoding",
                                            "accept-language", "user-agent"};
    QList<std::pair<QByteArray, QByteArray>> chosen;
    for (const auto& header : request.headers) {
        if (!transport.contains(header.first.toLower())) {
            chosen.append(header);
        }
    }
    return chosen;
}

FakeProviderServer::FakeProviderServer(QObject* parent) : QObject(parent), m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::newConnection, this, &FakeProviderServer::onNewConnection);
}

FakeProviderServer::~FakeProviderServer() = default;

bool FakeProviderServer::start() {
    // A second call keeps the port already taken, so base URLs handed out earlier stay valid. Port
    // 0 lets the system choose a free one.
    return m_server->isListening() || m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeProviderServer::port() const {
    return m_server->serverPort();
}

QString FakeProviderServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FakeProviderServer::enqueue(const QString& path, FakeReply reply) {
    m_queues[path].enqueue(std::move(reply));
}

void FakeProviderServer::serve(const QString& path, FakeReply reply) {
    m_standing.insert(path, std::move(reply));
}

FakeReply FakeProviderServer::raw(int status, const QByteArray& body, const QByteArray& contentType) {
    FakeReply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = contentType;
    return reply;
}

FakeReply FakeProviderServer::drip(int everyMs) {
    // The body is a complete, well-formed completion, so slowness is the one thing wrong with the
    // answer.
    FakeReply reply = chatCompletionJson(Json{{"cards", Json::array()}});
    reply.dripMs = everyMs;
    return reply;
}

FakeReply FakeProviderServer::hangAfterHeaders() {
    FakeReply reply = chatCompletionJson(Json{{"cards", Json::array()}});
    reply.hangAfterHeaders = true;
    return reply;
}

FakeReply FakeProviderServer::oversized(qint64 bytes, bool declareLength) {
    // Opens a JSON string that is not closed: the filler lands inside it, so the whole answer does
    // not parse as JSON even when read to its end.
    FakeReply reply = raw(200, "{\"filler\": \"", "application/json");
    reply.streamedBytes = bytes;
    reply.declareLength = declareLength;
    return reply;
}

FakeReply FakeProviderServer::chatCompletionWithChoices(const Json& choices) {
    Json body = Json::object();
    body["id"] = "chatcmpl-fake";
    body["object"] = "chat.completion";
    body["created"] = 1'700'000'000;
    body["model"] = "gpt-4o-mini";
    body["choices"] = choices;
    body["usage"] = {{"prompt_tokens", 120}, {"completion_tokens", 80}, {"total_tokens", 200}};
    return raw(200, json::dump(body), "application/json");
}

FakeReply FakeProviderServer::chatCompletion(const QString& content) {
    Json choice = Json::object();
    choice["index"] = 0;
    choice["message"] = {{"role", "assistant"}, {"content", content}};
    choice["finish_reason"] = "stop";
    return chatCompletionWithChoices(Json::array({choice}));
}

FakeReply FakeProviderServer::chatCompletionJson(const Json& content) {
    return chatCompletion(json::dumpText(content));
}

FakeReply FakeProviderServer::imageB64(const QByteArray& imageBytes) {
    Json item = Json::object();
    item["b64_json"] = base64::encode(imageBytes);
    Json body = Json::object();
    body["created"] = 1'700'000'000;
    body["data"] = Json::array({item});
    return raw(200, json::dump(body), "application/json");
}

FakeReply FakeProviderServer::imageUrl(const QString& url) {
    Json item = Json::object();
    item["url"] = url;
    Json body = Json::object();
    body["created"] = 1'700'000'000;
    body["data"] = Json::array({item});
    return raw(200, json::dump(body), "application/json");
}

FakeReply FakeProviderServer::embedding(const Json& vector, const QString& model) {
    Json item = Json::object();
    item["object"] = "embedding";
    item["index"] = 0;
    item["embedding"] = vector;
    Json body = Json::object();
    body["object"] = "list";
    body["data"] = Json::array({item});
    body["model"] = model;
    body["usage"] = {{"prompt_tokens", 5}, {"total_tokens", 5}};
    return raw(200, json::dump(body), "application/json");
}

FakeReply FakeProviderServer::speech(const QByteArray& audioBytes) {
    return raw(200, audioBytes, "audio/mpeg");
}

FakeReply FakeProviderServer::openAiError(int status, const std::optional<QString>& message) {
    Json error = Json::object();
    if (message) {
        error["message"] = *message;
    }
    error["type"] = "invalid_request_error";
    error["code"] = nullptr;
    Json body = Json::object();
    body["error"] = error;
    return raw(status, json::dump(body), "application/json");
}

FakeReply FakeProviderServer::elevenLabsError(int status, const Json& body) {
    return raw(status, json::dump(body), "application/json");
}

QString FakeProviderServer::enqueueImageByUrl(const QByteArray& bytes, const QByteArray& contentType) {
    // The counter survives reset(), so addresses do not repeat within one server's life. The file
    // is queued rather than standing: it can be fetched once, and a second fetch gets the 404.
    const QString path = QStringLiteral("/files/image-%1.png").arg(++m_fileCounter);
    enqueue(path, raw(200, bytes, contentType));
    const QString url = baseUrl() + path;
    enqueue(QStringLiteral("/images/generations"), imageUrl(url));
    return url;
}

QList<RecordedRequest> FakeProviderServer::requestsTo(const QString& path) const {
    QList<RecordedRequest> found;
    for (const auto& request : m_requests) {
        if (request.path == path) {
            found.append(request);
        }
    }
    return found;
}

// The reference points into the list of requests, so copy what is needed before another request
// can arrive or reset() runs.
const RecordedRequest& FakeProviderServer::lastRequest() const {
    if (m_requests.isEmpty()) {
        throw std::logic_error("FakeProviderServer received no request");
    }
    return m_requests.constLast();
}

void FakeProviderServer::reset() {
    // Parked requests are forgotten without an answer, their sockets left open. Stored objects,
    // the storage switch and the file counter are kept.
    m_held.clear();
    m_waiting.clear();
    m_requests.clear();
    m_queues.clear();
    m_standing.clear();
}

// Standing replies are not counted, as they are not used up.
int FakeProviderServer::pendingReplies() const {
    int count = 0;
    for (const auto& queue : m_queues) {
        count += int(queue.size());
    }
    return count;
}

void FakeProviderServer::onNewConnection() {
    // One signal may stand for several waiting connections, so all are taken.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeProviderServer::onReadyRead(QTcpSocket* socket) {
    auto it = m_buffers.find(socket);
    // The entry is gone once a request has been handled, so later bytes on that connection are
    // ignored.
    if (it == m_buffers.end()) {
        return;
    }
    it->append(socket->readAll());
    QByteArray& buffer = *it;

    // A request may come in several pieces. Until the blank line after the headers is there, the
    // bytes stay in the buffer and the next readyRead parses again from the start.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    RecordedRequest request;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = QString::fromUtf8(requestLine.value(1));
    request.path = request.target.section(QLatin1Char('?'), 0, 0);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        QByteArray name = line.left(colon).trimmed();
        QByteArray value = line.mid(colon + 1).trimmed();
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            contentLength = value.toLongLong();
        }
        request.headers.append({std::move(name), std::move(value)});
    }
    const qsizetype bodyStart = headerEnd + 4;
    // With the blank line found at 60 and a Content-Length of 10, the body starts at 64 and the
    // request is complete at 74 bytes. Without that header the length stays 0 and the body is
    // taken as empty.
    if (buffer.size() - bodyStart < contentLength) {
        return;
    }
    request.body = buffer.mid(bodyStart, contentLength);
    request.json = json::parse(request.body);
    // One request per connection: every reply closes it, so nothing after the body matters.
    m_buffers.remove(socket);
    handle(socket, std::move(request));
}

// Looks in the exact path's queue, then the longest matching prefix with replies left, then the
// standing replies. A queued prefix reply thus wins over a standing reply for the exact path. With
// "/a/" and "/a/b/" both queued, "/a/b/c" takes from "/a/b/".
FakeReply FakeProviderServer::takeReply(const QString& path) {
    auto exact = m_queues.find(path);
    if (exact != m_queues.end() && !exact->isEmpty()) {
        return exact->dequeue();
    }
    QString bestPrefix;
    for (auto it = m_queues.begin(); it != m_queues.end(); ++it) {
        if (it.key().endsWith(QLatin1Char('/')) && path.startsWith(it.key()) && !it->isEmpty() &&
            it.key().size() > bestPrefix.size()) {
            bestPrefix = it.key();
        }
    }
    if (!bestPrefix.isEmpty()) {
        return m_queues[bestPrefix].dequeue();
    }
    if (m_standing.contains(path)) {
        return m_standing.value(path);
    }
    return openAiError(404, QStringLiteral("No scripted reply for %1").arg(path));
}

// Must follow the same matching rules as takeReply(), without taking anything: handle() asks it
// whether a script should win over the object store.
bool FakeProviderServer::hasScriptedReply(const QString& path) const {
    if (m_standing.contains(path)) return true;
    for (auto it = m_queues.begin(); it != m_queues.end(); ++it) {
        if (it->isEmpty()) continue;
        if (it.key() == path || (it.key().endsWith(QLatin1Char('/')) && path.startsWith(it.key()))) return true;
    }
    return false;
}

void FakeProviderServer::putObject(const QString& key, const QByteArray& bytes, const QByteArray& contentType) {
    m_objects.insert(key, {bytes, contentType});
}

std::optional<QByteArray> FakeProviderServer::object(const QString& key) const {
    const auto it = m_objects.constFind(key);
    if (it == m_objects.constEnd()) return std::nullopt;
    return it->first;
}

QStringList FakeProviderServer::objectKeys() const {
    QStringList keys = m_objects.keys();
    keys.sort();
    return keys;
}

FakeReply FakeProviderServer::storageReply(const RecordedRequest& request) {
    // The HTTP status is 400 for each refusal; the specific one travels as text in the body, so a
    // missing object gives HTTP 400 with "statusCode" "404".
    const auto refusal = [](int status, const char* error, const char* message) {
        const Json body{{"statusCode", QByteArray::number(status).toStdString()}, {"error", error}, {"message", message}};
        return raw(400, json::dump(body), "application/json");
    };
    // The path is decoded before use: "/storage/v1/object/pics/a%20b.png" gives the key "pics/a
    // b.png". A key with a slash names an object, one without names a bucket.
    const QString key = QUrl::fromPercentEncoding(request.path.mid(int(qstrlen("/storage/v1/object/"))).toUtf8());
    const bool isObject = key.contains(QLatin1Char('/'));
    if (isObject && (request.method == "POST" || request.method == "PUT")) {
        if (m_objects.contains(key) && request.header("x-upsert").value_or(QByteArray()) != "true")
            return refusal(409, "Duplicate", "The resource already exists");
        m_objects.insert(key, {request.body, request.header("content-type").value_or(QByteArray("application/octet-stream"))});
        return raw(200, json::dump(Json{{"Key", key.toStdString()}}), "application/json");
    }
    if (isObject && request.method == "GET") {
        const auto it = m_objects.constFind(key);
        if (it == m_objects.constEnd()) return refusal(404, "not_found", "Object not found");
        return raw(200, it->first, it->second);
    }
    if (!isObject && request.method == "DELETE") {
        Json removed = Json::array();
        for (const Json& prefix : json::at(request.json, "prefixes")) {
            const QString name = json::text(prefix).value_or(QString());
            // Each entry is taken as a full object name, not as a leading part of one. Names not
            // in the store are left out of the answer and cause no error.
            if (m_objects.remove(key + QLatin1Char('/') + name) > 0) removed.push_back(Json{{"name", name.toStdString()}});
        }
        return raw(200, json::dump(removed), "application/json");
    }
    return refusal(400, "InvalidRequest", "The fake storage does not answer this request");
}

void FakeProviderServer::hold(const QString& path) { m_held.insert(path); }

void FakeProviderServer::release(const QString& path) {
    m_held.remove(path);
    // Takes the whole list out first, so that requests held for other paths can be put back while
    // looping.
    const auto waiting = std::exchange(m_waiting, {});
    for (const auto& [socket, heldPath] : waiting) {
        if (heldPath != path) {
            m_waiting.append({socket, heldPath});
            continue;
        }
        // The reply is taken even if the client has hung up meanwhile, so the queue moves on by
        // one for each held request. It is written at once, whatever its `delayMs`.
        const FakeReply reply = takeReply(heldPath);
        if (socket) writeReply(socket, reply);
    }
}

void FakeProviderServer::handle(QTcpSocket* socket, RecordedRequest request) {
    if (m_held.contains(request.path)) {
        m_waiting.append({socket, request.path});
        m_requests.append(std::move(request));
        return;
    }
    const bool stored = m_storage && request.path.startsWith(QStringLiteral("/storage/v1/object/")) &&
                        !hasScriptedReply(request.path);
    // The reply is chosen before the request is moved into the record, and the record is made
    // before anything is written, so a client holding its answer can count on the request being
    // listed.
    const FakeReply reply = stored ? storageReply(request) : takeReply(request.path);
    m_requests.append(std::move(request));
    if (reply.delayMs > 0) {
        // The socket is the timer's context: if it is destroyed during the delay, the reply is
        // dropped rather than written to a dead pointer.
        QTimer::singleShot(reply.delayMs, socket, [socket, reply] { writeReply(socket, reply); });
    } else {
        writeReply(socket, reply);
    }
}

void FakeProviderServer::writeReply(QTcpSocket* socket, const FakeReply& reply) {
    if (reply.dropConnection) {
        socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Fake\r\n";
    if (!reply.contentType.isEmpty()) {
        out += "Content-Type: " + reply.contentType + "\r\n";
    }
    if (reply.declareLength) {
        // Counts the filler too: oversized(1000, true) has a 12-byte opening and declares 1012.
        out += "Content-Length: " + QByteArray::number(reply.body.size() + reply.streamedBytes) + "\r\n";
    }
    for (const auto& [name, value] : reply.extraHeaders) {
        out += name + ": " + value + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    // The declared length still covers the unsent body, so the client goes on waiting for it.
    if (reply.hangAfterHeaders) {
        socket->write(out);
        return;
    }
    if (reply.dripMs > 0) {
        socket->write(out);
        // As the socket's child the timer dies with it. A body of 3 bytes at 50 ms goes out at
        // about 50, 100 and 150 ms, and the tick at 200 closes the connection.
        auto* timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body = reply.body] {
            if (*sent >= body.size()) {
                timer->stop();
                socket->disconnectFromHost();
                return;
            }
            socket->write(body.mid((*sent)++, 1));
        });
        timer->start(reply.dripMs);
        return;
    }
    if (reply.streamedBytes > 0) {
        // Topped up as the client takes it, a chunk at a time, until all is sent or it hangs up.
        socket->write(out + reply.body);
        auto left = std::make_shared<qint64>(reply.streamedBytes);
        const auto topUp = [socket, left] {
            static const QByteArray chunk(1024 * 1024, 'x');
            // Writes only while less than 1 MiB is waiting, so under 2 MiB is buffered however
            // large the answer; bytesWritten calls this again as the client reads. 2.5 MiB of
            // filler goes out as 1, 1 and 0.5.
            while (*left > 0 && socket->bytesToWrite() < chunk.size() && socket->state() == QAbstractSocket::ConnectedState) {
                const qint64 n = std::min<qint64>(*left, chunk.size());
                socket->write(chunk.constData(), n);
                *left -= n;
            }
            // Zero means all filler is written and the close is due; -1 then keeps later
            // bytesWritten signals from closing again.
            if (*left == 0) {
                *left = -1;
                socket->disconnectFromHost();
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
        topUp();
        return;
    }
    out += reply.body;
    socket->write(out);
    // Closes only after the pending bytes have gone out, unlike the abort() above, which discards
    // them.
    socket->disconnectFromHost();
}
