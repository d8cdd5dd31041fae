#include "gateway_server.h"

#include "client_address.h"
#include "database_clock.h"
#include "disk_write.h"
#include "realtime_budget.h"
#include "request_identity.h"
#include "rest_module.h"

#include "platform/json.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

namespace http = boost::beast::http;

namespace {

// How long a refused request's connection keeps swallowing what the client still sends, so the
// client reads the refusal instead of a reset.
constexpr int kLingerMs = 2000;

QByteArray bytes(boost::beast::string_view s) { return QByteArray(s.data(), qsizetype(s.size())); }

bool noBodyAllowed(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// The file a planned body is written to as it arrives; its last holder (on a disk thread) closes it.
struct SpoolFile {
    int fd = -1;
    ~SpoolFile() {
        if (fd >= 0) ::close(fd);
    }
};

// A kept body's file, made on a disk thread: the file and the body it holds, or the refusal.
struct OpenedSpool {
    std::shared_ptr<SpoolFile> file;
    std::shared_ptr<SpooledBody> body;
    std::optional<ApiResponse> refusal;
};

ApiResponse refusal(int status, const char* message) { return ApiResponse::json(status, Json{{"message", message}}); }

// A body or answer the budget cannot take now: the client tries again later.
ApiResponse budgetRefusal() {
    return refusal(503, "the server holds too much for its clients at the moment; try again later").withHeader("Retry-After", "1");
}

// What a request body of `bytes` takes while it is held: its bytes, and the parser's bookkeeping.
qint64 bodyCost(qint64 bytes) { return bytes + 1024; }

// The body could not be kept whole (`error`, an errno, says why); nothing of it stays.
ApiResponse spoolRefusal(int error) {
    if (diskwrite::noSpace(error)) return refusal(507, "not enough space on the server's disk to keep the request body");
    return refusal(500, "cannot keep the request body");
}

OpenedSpool openSpool(const QString& spoolDir) {
    OpenedSpool opened;
    if (!QDir().mkpath(spoolDir)) {
        opened.refusal = refusal(500, "cannot keep the request body");
        return opened;
    }
    auto body = std::make_shared<SpooledBody>();
    body->path = QDir(spoolDir).filePath(QStringLiteral("upload-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    // Written unbuffered, each piece checked as it goes in: a full disk is seen at once.
    auto file = std::make_shared<SpoolFile>();
    file->fd = ::open(QFile::encodeName(body->path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file->fd < 0) {
        opened.refusal = spoolRefusal(errno);
        return opened;
    }
    // Locked for as long as the body is held (its own descriptor outlives the written one).
    body->lockFd = ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
    if (body->lockFd < 0 || ::flock(body->lockFd, LOCK_EX | LOCK_NB) != 0) {
        opened.refusal = refusal(500, "cannot keep the request body");
        return opened;  // the body's file goes with its last holder
    }
    opened.file = std::move(file);
    opened.body = std::move(body);
    return opened;
}

}  // namespace

// One client connection: reads requests one at a time, answers them in order, and closes it when
// the client sends too much, too slowly, or nothing at all for too long.
class HttpConnection final : public QObject {
public:
    HttpConnection(GatewayServer& server, QTcpSocket* socket, quint64 id, const QString& countedAs)
        : QObject(&server), m_server(server), m_config(server.m_config), m_socket(socket), m_id(id), m_peer(socket->peerAddress()) {
        m_server.countConnection(countedAs, +1);
        m_countedAs = countedAs;
        m_socket->setParent(this);
        // What the socket holds unread is bounded; the client waits (TCP) until it is taken.
        m_socket->setReadBufferSize(std::max(m_config.maxHeaderBytes + 1024, 64 * 1024));
        m_headerTimer.setSingleShot(true);
        m_headerTimer.setInterval(m_config.headerTimeoutSeconds * 1000);
        m_bodyTimer.setSingleShot(true);
        m_bodyTimer.setInterval(m_config.bodyTimeoutSeconds * 1000);
        m_idleTimer.setSingleShot(true);
        m_idleTimer.setInterval(m_config.idleTimeoutSeconds * 1000);
        connect(&m_headerTimer, &QTimer::timeout, this, [this] { refuse(408, "request header not received in time"); });
        // The whole body has one deadline: a client trickling bytes keeps no connection for ever.
        connect(&m_bodyTimer, &QTimer::timeout, this, [this] { refuse(408, "request body not received in time"); });
        connect(&m_idleTimer, &QTimer::timeout, this, [this] { m_socket->abort(); });
        connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::process);
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
            m_drainedAt = m_server.m_clock.elapsed();  // the client reads
            onWritten();
        });
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { m_server.forget(m_id); });
        m_idleTimer.start();
        process();
    }

    ~HttpConnection() override {
        m_server.countConnection(m_countedAs, -1);
        // Closing a file, or removing a kept body, may wait on the disk too.
        m_server.m_disk.release(std::move(m_spoolFile));
        m_server.m_disk.release(std::move(m_spooled));
        m_server.m_disk.release(std::move(m_stream));
    }

    // The handlers' reply; the connection was idle meanwhile, so nothing else is being written.
    void deliver(ApiResponse response) {
        m_bodyHeld.reset();  // the request is answered: its body is let go
        write(response, m_keepAlive);
        if (!m_stream) m_server.m_disk.release(std::move(response.file));  // not sent (HEAD, no body)
        if (!m_stream) replied();
    }

    // The module's decision on the body of the request whose header was read last, with the file
    // made for it (on a disk thread) unless it was refused.
    void planned(const RouteModule::BodyPlan& plan, OpenedSpool opened) {
        m_planning = false;
        // Held from here, so a refusal lets go of them where it lets go of every kept body.
        m_spoolFile = std::move(opened.file);
        m_spooled = std::move(opened.body);
        if (m_closing) return;
        if (plan.refusal) return refuseWith(*plan.refusal);
        const auto length = m_parser->content_length();
        if (length && *length > std::uint64_t(plan.cap)) return refuseWith(plan.tooLarge);
        if (opened.refusal) return refuseWith(*opened.refusal);
        m_tooLarge = plan.tooLarge;
        // Nothing of the body has been taken yet, so the parser can change how it keeps it.
        m_spoolParser.emplace(std::move(*m_parser));
        m_parser.reset();
        m_spoolParser->body_limit(std::uint64_t(plan.cap));
        if (bytes(m_spoolParser->get()[http::field::expect]).compare("100-continue", Qt::CaseInsensitive) == 0 &&
            !m_spoolParser->is_done())
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        m_bodyTimer.start();
        m_idleTimer.start();
        process();
    }

private:
    using Parser = http::request_parser<http::string_body>;
    using SpoolParser = http::request_parser<http::buffer_body>;
    static constexpr qint64 kChunk = 64 * 1024;
    // A streamed reply keeps at most this much queued in the socket.
    static constexpr qint64 kStreamWindow = 256 * 1024;

    void process() {
        if (m_draining) {
            m_socket->readAll();
            return;
        }
        if (m_spoolParser) return spool();
        if (!m_proxyRead && !readProxyHeader()) return;
        while (!m_busy && !m_closing && !m_planning) {
            if (m_parser && m_parser->is_done()) return dispatch();
            if (m_socket->bytesAvailable() == 0) return;
            m_idleTimer.start();
            if (!m_parser) {
                m_parser.emplace();
                m_parser->header_limit(std::uint32_t(m_config.maxHeaderBytes));
                m_parser->body_limit(std::uint64_t(std::max(m_config.maxBodyBytes, m_config.maxUploadBytes)));
                m_parser->eager(false);  // stop after the header: its checks come before any body byte
                m_tooLarge = refusal(413, "request body too large");
                m_headerChecked = false;
                m_held = 0;
                m_headerTimer.start();
            }
            // The header stays in the socket until it is complete (an upgrade hands it on as sent);
            // the parser resumes behind what it has already taken of it (m_held).
            const QByteArray data = m_socket->peek(m_socket->bytesAvailable());
            const qsizetype offset = m_headerChecked ? 0 : m_held;
            boost::system::error_code ec;
            const std::size_t used =
                m_parser->put(boost::asio::const_buffer(data.constData() + offset, std::size_t(data.size() - offset)), ec);
            if (ec == http::error::need_more) {
                if (m_headerChecked) m_socket->skip(qint64(used));
                else m_held += qsizetype(used);
                return;
            }
            if (ec == http::error::header_limit) {
                const qsizetype lineEnd = data.indexOf('\n');
                if ((lineEnd < 0 ? data.size() : lineEnd) > m_config.maxUrlBytes) return refuse(414, "request URL too long");
                return refuse(431, "request header too large");
            }
            if (ec == http::error::body_limit) return refuseWith(m_tooLarge);
            if (ec) return refuse(400, "malformed HTTP request");
            if (m_headerChecked && !chargeBody()) return;
            if (!m_headerChecked && m_parser->is_header_done()) {
                m_headerTimer.stop();
                m_headerChecked = true;
                const auto& header = m_parser->get();
                if (header.method() == http::verb::get && m_parser->upgrade() &&
                    bytes(header[http::field::upgrade]).toLower().contains("websocket")) {
                    return handOver();
                }
                m_socket->skip(qint64(m_held) + qint64(used));
                m_held = 0;
                if (!checkHeader()) return;
                if (m_planning) return;  // planned() goes on
                m_parser->eager(true);
                if (!m_parser->is_done()) m_bodyTimer.start();
                continue;
            }
            m_socket->skip(qint64(used));
        }
    }

    // A body planned to go to a file: taken from the socket in bounded pieces.
    void spool() {
        while (!m_busy && !m_closing && !m_onDisk) {
            SpoolParser& parser = *m_spoolParser;
            if (parser.is_done()) return dispatch();
            if (m_socket->bytesAvailable() == 0) return;
            m_idleTimer.start();
            const QByteArray data = m_socket->peek(std::min(m_socket->bytesAvailable(), kChunk));
            if (m_chunk.size() != kChunk) m_chunk.resize(kChunk);
            parser.get().body().data = m_chunk.data();
            parser.get().body().size = std::size_t(kChunk);
            boost::system::error_code ec;
            const std::size_t used = parser.put(boost::asio::const_buffer(data.constData(), std::size_t(data.size())), ec);
            const qint64 got = kChunk - qint64(parser.get().body().size);
            parser.get().body().data = nullptr;
            m_socket->skip(qint64(used));
            if (ec == http::error::body_limit) return refuseWith(m_tooLarge);
            const bool more = ec == http::error::need_buffer || ec == http::error::need_more;
            if (ec && !more) return refuse(400, "malformed HTTP request");
            // Written on a disk thread; the socket is not read meanwhile (the client waits, TCP).
            if (got > 0) return writePiece(QByteArray(m_chunk.constData(), got));
            if (more && used == 0) return;  // a piece of framing not yet whole
        }
    }

    void writePiece(QByteArray piece) {
        m_onDisk = true;
        m_idleTimer.stop();  // the server's own time is not the client's idleness
        m_server.m_disk.start([server = &m_server, id = m_id, file = m_spoolFile, piece = std::move(piece)] {
            const bool written = diskwrite::writeAll(file->fd, piece.constData(), piece.size());
            const int error = written ? 0 : errno;
            server->onConnection(id, [written, error, size = piece.size()](HttpConnection& c) { c.pieceWritten(written, error, size); });
        });
    }

    void pieceWritten(bool written, int error, qint64 size) {
        m_onDisk = false;
        if (m_closing) return onWritten();  // refused meanwhile: its refusal goes out, then the connection ends
        if (!written) return refuseWith(spoolRefusal(error));
        m_spooled->size += size;
        m_idleTimer.start();
        spool();
    }

    // The request as the handlers see it, from its header.
    ApiRequest requestOf(const http::request_header<>& header) const {
        ApiRequest request = ApiRequest::fromTarget(bytes(header.method_string()), bytes(header.target()));
        for (const auto& field : header) request.headers.append({bytes(field.name_string()).toLower(), bytes(field.value())});
        request.remoteAddress = clientaddress::text(clientaddress::forRequest(m_peer, m_config.trustedProxies, request.headers));
        return request;
    }

    // A connection may begin with a PROXY header, from a trusted balancer only: its source is then
    // the peer. False while more of it is awaited (the header's time-out runs), or once refused.
    bool readProxyHeader() {
        if (m_socket->bytesAvailable() == 0) return false;
        if (!m_headerTimer.isActive()) m_headerTimer.start();
        const QByteArray data = m_socket->peek(std::min<qint64>(m_socket->bytesAvailable(), clientaddress::kMaxProxyHeaderBytes));
        const clientaddress::ProxyHeader header = clientaddress::readProxyHeader(data);
        using State = clientaddress::ProxyHeader::State;
        if (header.state == State::NeedMore) return false;
        m_proxyRead = true;
        if (header.state == State::None) return true;
        const QByteArray peer = clientaddress::text(m_peer).toUtf8();
        if (!m_config.trustedProxies.contains(m_peer)) {
            std::fprintf(stderr, "tivorn-backend: PROXY header from %s refused: trusted_proxies does not name it\n", peer.constData());
            refuse(400, "PROXY header from an untrusted peer");
            return false;
        }
        if (header.state == State::Malformed) {
            std::fprintf(stderr, "tivorn-backend: malformed PROXY header from %s: %s\n", peer.constData(), qUtf8Printable(header.problem));
            refuse(400, "malformed PROXY header");
            return false;
        }
        m_socket->skip(header.length);
        if (!header.source.isNull()) m_peer = header.source;
        // A balancer's connection is counted by the client it carries, once that is known.
        if (m_countedAs.isEmpty() && !header.source.isNull()) {
            const QString source = clientaddress::text(header.source);
            if (!m_server.admits(source)) {
                // Closed from the event loop: this may run while the connection is being made.
                m_closing = true;
                QMetaObject::invokeMethod(m_socket, &QTcpSocket::abort, Qt::QueuedConnection);
                return false;
            }
            m_server.countConnection(source, +1);
            m_countedAs = source;
        }
        return true;
    }

    // Limits known from the header alone; false when the request was refused. A module that
    // plans the body is asked first (m_planning).
    bool checkHeader() {
        const auto& header = m_parser->get();
        if (header.target().size() > std::size_t(m_config.maxUrlBytes)) {
            refuse(414, "request URL too long");
            return false;
        }
        const bool storage = header.target().starts_with("/storage/v1/");
        std::uint64_t cap = std::uint64_t(storage ? m_config.maxUploadBytes : m_config.maxBodyBytes);
        const auto length = m_parser->content_length();
        if (length && *length > cap) {
            refuse(413, "request body too large");
            return false;
        }
        m_bodyHeld.reset();
        ApiRequest head = requestOf(header);
        m_client = head.remoteAddress;
        if (!storage && !m_parser->is_done()) {
            // Who is asking is judged from the header, before any byte of the body is read: a
            // request without a valid key is answered at once, and an anonymous one is held to its
            // own bound.
            if (const std::optional<ApiResponse> refused = limitBodyByCaller(head, &cap, &m_tooLarge)) {
                refuseWith(*refused);
                return false;
            }
            if (length && *length > cap) {
                refuseWith(m_tooLarge);
                return false;
            }
            // Charged before it is read: a declared length whole, a chunked body as it grows.
            m_bodyHeld = std::make_unique<HeldBytes>(m_server.m_budget, head.remoteAddress);
            if (m_bodyHeld->grow(bodyCost(qint64(length.value_or(0)))) != MemoryBudget::Take::Taken) {
                refuseWith(budgetRefusal());
                return false;
            }
        }
        m_parser->body_limit(cap);
        if (!m_parser->is_done()) {
            QString subPath;
            if (RouteModule* module = m_server.moduleFor(head.path, &subPath); module && module->plansBody(head, subPath)) {
                m_planning = true;
                m_idleTimer.stop();  // the server's own time is not the client's idleness
                m_server.planBody(m_id, module, std::move(head), subPath);
                return true;
            }
        }
        if (bytes(header[http::field::expect]).compare("100-continue", Qt::CaseInsensitive) == 0 && !m_parser->is_done())
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        return true;
    }

    // The bound of a body from who sends it (its header alone): a refusal when it has no valid key.
    std::optional<ApiResponse> limitBodyByCaller(const ApiRequest& head, std::uint64_t* cap, ApiResponse* tooLarge) const {
        // The link in a mail is opened without a key.
        if (head.path == QLatin1String("/auth/v1/verify") && head.method == "GET") return std::nullopt;
        const RequestIdentity identity = RequestIdentity::resolve(head, m_config, DatabaseClock::process().nowSeconds());
        if (identity.key != RequestIdentity::KeyState::Ok) return apiKeyRefusal(identity.key);
        if (identity.ok() && identity.role != QLatin1String("anon")) return std::nullopt;
        // The anon key alone, or a token that did not verify (its refusal needs no body).
        const bool data = head.path.startsWith(QLatin1String("/rest/v1/"));
        std::uint64_t anonCap = std::uint64_t(m_config.anonMaxBodyBytes);
        // Sign-up carries the new account's metadata, which has its own bound.
        if (head.path.startsWith(QLatin1String("/auth/v1/")))
            anonCap = std::max(anonCap, std::uint64_t(2 * m_config.maxUserMetadataBytes + 4096));
        *cap = std::min(*cap, anonCap);
        // The data API answers as it would once the body were read: the token's refusal first (a
        // client refreshes its session on it), else the anonymous bound's.
        if (data && identity.tokenFailure != jwt::Failure::None) *tooLarge = RestModule::jwtRefusal(identity.tokenFailure);
        else if (data) *tooLarge = RestModule::anonBodyRefusal(m_config, head.path.startsWith(QLatin1String("/rest/v1/rpc/")));
        return std::nullopt;
    }

    // A body of unknown length (chunked) is charged as it grows; false when it was refused.
    bool chargeBody() {
        if (!m_bodyHeld || m_parser->content_length()) return true;
        const qint64 more = bodyCost(qint64(m_parser->get().body().capacity())) - m_bodyHeld->bytes();
        if (more <= 0 || m_bodyHeld->grow(more) == MemoryBudget::Take::Taken) return true;
        refuseWith(budgetRefusal());
        return false;
    }

    void dispatch() {
        m_bodyTimer.stop();
        if (m_spoolFile) {
            // The body counts as kept only once the disk has all of it: flushed and closed on a
            // disk thread, then on to the handlers.
            m_onDisk = true;
            m_idleTimer.stop();
            m_server.m_disk.start([server = &m_server, id = m_id, file = std::exchange(m_spoolFile, {}), body = m_spooled] {
                bool kept = diskwrite::flushAndClose(std::exchange(file->fd, -1));
                int error = kept ? 0 : errno;
                if (kept && !diskwrite::hasSize(body->path, body->size)) {
                    kept = false;
                    error = ENOSPC;
                }
                server->onConnection(id, [kept, error](HttpConnection& c) { c.bodyKept(kept, error); });
            });
            return;
        }
        handOn();
    }

    void bodyKept(bool kept, int error) {
        m_onDisk = false;
        if (m_closing) return onWritten();  // refused meanwhile: its refusal goes out, then the connection ends
        if (!kept) return refuseWith(spoolRefusal(error));
        handOn();
    }

    // The request, read whole, goes to the handlers.
    void handOn() {
        ApiRequest request;
        if (m_spoolParser) {
            auto& message = m_spoolParser->get();
            request = requestOf(message);
            request.spooled = std::move(m_spooled);
            m_keepAlive = message.keep_alive();
            m_head = message.method() == http::verb::head;
        } else {
            auto& message = m_parser->get();
            request = requestOf(message);
            request.body = QByteArray(message.body().data(), qsizetype(message.body().size()));
            message.body().clear();
            message.body().shrink_to_fit();
            // The body's charge goes with it, and grows with what parsing it builds.
            request.held = std::move(m_bodyHeld);
            m_keepAlive = message.keep_alive();
            m_head = message.method() == http::verb::head;
        }
        m_busy = true;
        m_idleTimer.stop();  // the server's own time is not the client's idleness
        m_server.submit(m_id, std::move(request));
    }

    void write(const ApiResponse& response, bool keepAlive) {
        const auto reason = http::obsolete_reason(http::int_to_status(unsigned(response.status)));
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                         (reason.empty() ? QByteArray("Status") : bytes(reason)) + "\r\n";
        const bool bodyAllowed = !noBodyAllowed(response.status);
        const qint64 length = response.file ? response.file->length : response.body.size();
        if (!response.contentType.isEmpty()) out += "Content-Type: " + response.contentType + "\r\n";
        else if (length > 0 && bodyAllowed) out += "Content-Type: text/plain\r\n";
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
        if (bodyAllowed) out += "Content-Length: " + QByteArray::number(length) + "\r\n";
        if (!keepAlive) out += "Connection: close\r\n";
        out += "\r\n";
        if (bodyAllowed && !m_head) {
            if (response.file && length > 0) {
                m_stream = response.file;
                m_streamAt = response.file->offset;
                m_streamLeft = length;
            } else if (!response.file && response.body.size() <= kChunk) {
                out += response.body;
            } else if (!response.file) {
                // A large body goes to the socket as it is, not copied behind the head first.
                send(out);
                out = response.body;
            }
        }
        send(out);
        // Out now rather than on the next pass of the event loop: the reply's head is complete.
        m_socket->flush();
        chargeUnsent();
        if (!keepAlive) m_closing = true;
        onWritten();
    }

    // Tops up the socket from the streamed file while little of it is queued: one piece at a
    // time is read, on a disk thread.
    void pump() {
        if (!m_stream || m_onDisk || m_socket->bytesToWrite() >= kStreamWindow) return;
        m_onDisk = true;
        const qint64 want = std::min(kChunk, m_streamLeft);
        m_server.m_disk.start([server = &m_server, id = m_id, file = m_stream, at = m_streamAt, want] {
            QByteArray piece(want, Qt::Uninitialized);
            const ssize_t got = diskwrite::readAt(file->fd, piece.data(), want, at);
            piece.truncate(std::max<qint64>(got, 0));
            server->onConnection(id, [piece = std::move(piece)](HttpConnection& c) { c.pieceRead(piece); });
        });
    }

    void pieceRead(const QByteArray& piece) {
        m_onDisk = false;
        if (!m_stream) return;
        if (piece.isEmpty()) {
            // The file ended early (or could not be read): the promised length cannot be kept, so
            // the client must see a broken reply rather than a short one taken for whole.
            m_server.m_disk.release(std::move(m_stream));
            m_closing = true;
            m_socket->abort();
            return;
        }
        send(piece);
        m_streamAt += piece.size();
        m_streamLeft -= piece.size();
        if (m_streamLeft == 0) {
            m_server.m_disk.release(std::move(m_stream));
            // The rest of the reply is with the socket: the next request may be read.
            QTimer::singleShot(0, this, [this] { replied(); });
            return;
        }
        pump();
    }

    // Queues `data` in the socket, charged while it is unsent; room is made first by closing the
    // clients whose unsent answers have waited longest without being read.
    void send(const QByteArray& data) {
        const qint64 unsent = m_socket->bytesToWrite();
        if (unsent == 0) m_drainedAt = m_server.m_clock.elapsed();
        const qint64 charge = m_unsent ? m_unsent->bytes() : 0;
        m_server.makeRoom(m_id, client(), realtime_budget::socketBufferCost(unsent + data.size()) - charge);
        m_socket->write(data);
        chargeUnsent();
    }

    // The charge follows what the socket holds unsent.
    void chargeUnsent() {
        const qint64 unsent = m_socket->bytesToWrite();
        if (!m_unsent) {
            if (unsent == 0) return;
            m_unsent = std::make_unique<HeldBytes>(m_server.m_budget, client());
        }
        m_unsent->set(realtime_budget::socketBufferCost(unsent));
        if (unsent == 0) m_unsent.reset();
    }

    // The client address answers are charged to: the last request's, or the peer's before any.
    QString client() const { return m_client.isEmpty() ? clientaddress::text(m_peer) : m_client; }

public:
    qint64 unsentCharge() const { return m_unsent ? m_unsent->bytes() : 0; }
    QString unsentClient() const { return m_unsent ? m_unsent->address() : QString(); }
    qint64 drainedAt() const { return m_drainedAt; }
    // Closed to make room for others: it has not read what it was sent.
    void dropUnread() {
        std::fprintf(stderr, "tivorn-backend: a client that did not read its answers was disconnected to make room (%lld bytes unsent)\n",
                     static_cast<long long>(m_socket->bytesToWrite()));
        m_closing = true;
        m_socket->abort();
    }

private:
    void onWritten() {
        pump();
        chargeUnsent();
        if (m_socket->bytesToWrite() > 0 || m_stream || m_onDisk) {
            m_idleTimer.start();  // a client that stops reading is idle too
            return;
        }
        if (!m_closing || m_draining) return;
        // Everything is out: end our side, swallow what still arrives for a moment, then go.
        m_draining = true;
        m_headerTimer.stop();
        m_bodyTimer.stop();
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
        m_socket->setReadBufferSize(64 * 1024);
        m_socket->readAll();
        m_idleTimer.start(kLingerMs);
    }

    // The reply is handed over whole: the connection reads the next request.
    void replied() {
        m_busy = false;
        if (!m_keepAlive || m_closing) return;
        m_parser.reset();
        m_spoolParser.reset();
        m_idleTimer.start();
        process();  // a request the client sent behind this one
    }

    // Answers with an error and closes the connection (what follows in it cannot be trusted).
    void refuse(int status, const char* message) { refuseWith(refusal(status, message)); }

    void refuseWith(const ApiResponse& response) {
        m_headerTimer.stop();
        m_bodyTimer.stop();
        if (m_closing) return;
        m_busy = false;
        m_head = false;
        m_planning = false;
        // What was kept of the body is closed and removed on a disk thread.
        m_server.m_disk.release(std::move(m_spoolFile));
        m_server.m_disk.release(std::move(m_spooled));
        write(response, false);
    }

    void handOver() {
        m_headerTimer.stop();
        m_idleTimer.stop();
        m_socket->disconnect(this);
        m_socket->setParent(nullptr);
        // Frames have their own cap (max_frame_bytes), checked from each frame's header.
        m_socket->setReadBufferSize(0);
        m_server.upgrade(m_id, m_socket, requestOf(m_parser->get()).remoteAddress);
    }

    GatewayServer& m_server;
    const GatewayConfig& m_config;
    QTcpSocket* m_socket;
    const quint64 m_id;
    QHostAddress m_peer;  // the TCP peer, or the source its PROXY header gave
    QString m_countedAs;  // the address its connection counts toward (none: the total alone)
    QString m_client;     // the client address of the last request read
    std::unique_ptr<HeldBytes> m_bodyHeld;  // the body being read, until it goes to the handlers
    std::unique_ptr<HeldBytes> m_unsent;    // what the socket holds unsent
    qint64 m_drainedAt = 0;  // when the client last read, or its socket last held nothing unsent
    bool m_proxyRead = false;  // the connection's start was checked for a PROXY header
    std::optional<Parser> m_parser;
    std::optional<SpoolParser> m_spoolParser;  // instead of m_parser once a body goes to a file
    std::shared_ptr<SpoolFile> m_spoolFile;  // the file the body is written to, while it arrives
    std::shared_ptr<SpooledBody> m_spooled;
    ApiResponse m_tooLarge;  // the planned body's answer when it outgrows its cap
    QByteArray m_chunk;      // one piece of a spooled body or a streamed reply
    std::shared_ptr<FileBody> m_stream;  // the reply being sent from a file
    qint64 m_streamAt = 0;
    qint64 m_streamLeft = 0;
    bool m_headerChecked = false;
    qsizetype m_held = 0;  // header bytes the parser has taken that are still in the socket
    bool m_busy = false;      // a request is with the handlers, or its reply is being streamed
    bool m_planning = false;  // a module is deciding about the body
    bool m_onDisk = false;    // a piece is being written or read, or the body flushed, on a disk thread
    bool m_keepAlive = true;  // of the request being answered
    bool m_head = false;
    bool m_closing = false;   // the last reply is written; nothing more is read
    bool m_draining = false;
    QTimer m_headerTimer;
    QTimer m_bodyTimer;
    QTimer m_idleTimer;
};

GatewayServer::GatewayServer(const GatewayConfig& config, QObject* parent)
    : QObject(parent),
      m_config(config),
      m_websockets(QStringLiteral("tivorn-backend"), QWebSocketServer::NonSecureMode),
      m_disk(config.diskThreads, config.maxDiskOperations, config.threadExpiryMs()),
      m_budget(std::make_shared<MemoryBudget>(config.maxHeldBytes, config.maxHeldBytesPerAddress)) {
    m_clock.start();
    // A thread idle past db_idle_timeout ends, giving back its database sessions.
    m_pool.setMaxThreadCount(config.threads);
    m_pool.setExpiryTimeout(config.threadExpiryMs());
    m_authPool.setMaxThreadCount(config.authThreads);
    m_authPool.setExpiryTimeout(config.threadExpiryMs());
    m_listener.setListenBacklogSize(1024);
    m_listener.setMaxPendingConnections(1024);
    connect(&m_listener, &QTcpServer::newConnection, this, &GatewayServer::accept);
    m_websockets.setHandshakeTimeout(config.headerTimeoutSeconds * 1000);
    connect(&m_websockets, &QWebSocketServer::newConnection, this, &GatewayServer::newWebSocketConnection);
}

GatewayServer::~GatewayServer() {
    for (const auto& cancel : std::as_const(m_running)) cancel->cancel();
    // The connections go first: they hand their files to the disk threads, which end last.
    const QObjectList children = this->children();
    for (QObject* child : children)
        if (auto* connection = dynamic_cast<HttpConnection*>(child)) delete connection;
    m_connections.clear();
    m_pool.waitForDone();
    m_authPool.waitForDone();
    m_disk.waitForDone();
}

void GatewayServer::addModule(std::unique_ptr<RouteModule> module) {
    m_modules.push_back(std::move(module));
}

void GatewayServer::setUnavailable(const QString& reason) {
    std::lock_guard lock(m_unavailableMutex);
    m_unavailable = reason;
}

QString GatewayServer::unavailable() const {
    std::lock_guard lock(m_unavailableMutex);
    return m_unavailable;
}

quint16 GatewayServer::listen() {
    const QHostAddress address(m_config.host);
    if (address.isNull()) return 0;
    if (!m_listener.listen(address, static_cast<quint16>(m_config.port))) return 0;
    return m_listener.serverPort();
}

bool GatewayServer::hasPendingWebSocketConnections() const { return m_websockets.hasPendingConnections(); }

namespace {

// An upgraded connection's key while its handshake goes on: its peer's address and port.
QString upgradeKey(const QHostAddress& peer, quint16 port) { return peer.toString() + QLatin1Char(' ') + QString::number(port); }

}  // namespace

QWebSocket* GatewayServer::nextPendingWebSocketConnection(QString* clientAddress) {
    QWebSocket* socket = m_websockets.nextPendingConnection();
    if (!socket) return nullptr;
    const auto upgraded = m_upgradeClients.find(upgradeKey(socket->peerAddress(), socket->peerPort()));
    // Every socket comes through upgrade(), which said whose it is; one that did not is no one's.
    if (upgraded == m_upgradeClients.end()) {
        socket->abort();
        socket->deleteLater();
        return nullptr;
    }
    *clientAddress = upgraded->client;
    m_upgradeClients.erase(upgraded);
    return socket;
}

void GatewayServer::accept() {
    while (QTcpSocket* socket = m_listener.nextPendingConnection()) {
        // An answer goes out in several writes (head, then the body in pieces); without this the
        // second waits for the client's delayed acknowledgement, about 40 ms a request on a kept-alive
        // connection.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Past the caps a connection is closed before anything of it is read. A trusted balancer's
        // connections are counted by the client each carries (its PROXY header), or by the total alone.
        const QHostAddress peer = socket->peerAddress();
        const QString countedAs = m_config.trustedProxies.contains(peer) ? QString() : clientaddress::text(peer);
        if (!admits(countedAs)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const quint64 id = m_nextId++;
        m_connections.insert(id, new HttpConnection(*this, socket, id, countedAs));
    }
}

bool GatewayServer::admits(const QString& address) {
    const bool admitted = m_openConnections < m_config.maxClientConnections &&
                          (address.isEmpty() || m_connectionsByAddress.value(address) < m_config.maxClientConnectionsPerAddress);
    if (!admitted) {
        ++m_refusedConnections;
        // One line a few seconds at most: a flood of connections writes no flood of lines.
        if (!m_refusalLogged.isValid() || m_refusalLogged.elapsed() > 5000) {
            std::fprintf(stderr, "tivorn-backend: %lld connections refused past max_client_connections or max_client_connections_per_address (%d open)\n",
                         static_cast<long long>(m_refusedConnections), m_openConnections);
            m_refusedConnections = 0;
            m_refusalLogged.start();
        }
    }
    return admitted;
}

void GatewayServer::countConnection(const QString& address, int change) {
    m_openConnections += change;
    if (address.isEmpty()) return;
    int& count = m_connectionsByAddress[address];
    count += change;
    if (count <= 0) m_connectionsByAddress.remove(address);
}

void GatewayServer::makeRoom(quint64 self, const QString& address, qint64 incoming) {
    if (incoming <= 0) return;
    if (m_budget->held() + incoming <= m_budget->total() && m_budget->heldBy(address) + incoming <= m_budget->perAddress()) return;
    // Within the address's budget first, then within the whole: the clients whose unsent answers
    // have waited longest since they last read are disconnected until the new bytes fit.
    for (const bool ofAddress : {true, false}) {
        std::vector<realtime_budget::Holder> holders;
        std::vector<HttpConnection*> owners;
        qint64 unsent = 0;
        for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
            HttpConnection* connection = it.value();
            const qint64 charge = connection->unsentCharge();
            if (it.key() == self || charge == 0) continue;
            if (ofAddress && connection->unsentClient() != address) continue;
            holders.push_back({charge, connection->drainedAt(), 0});
            owners.push_back(connection);
            unsent += charge;
        }
        const qint64 held = ofAddress ? m_budget->heldBy(address) : m_budget->held();
        const qint64 budget = ofAddress ? m_budget->perAddress() : m_budget->total();
        for (const size_t i : realtime_budget::toClose(holders, incoming + held - unsent, budget)) owners[i]->dropUnread();
    }
}

void GatewayServer::submit(quint64 id, ApiRequest request) {
    const bool auth = request.path == QLatin1String("/auth/v1") || request.path.startsWith(QLatin1String("/auth/v1/"));
    QString subPath;
    const RouteModule* module = moduleFor(request.path, &subPath);
    const bool disk = module && module->usesDisk();
    const bool underWay = bool(request.spooled);  // its body is on the disk already
    const QByteArray method = request.method;
    const QString path = request.path;
    auto cancel = std::make_shared<PgCancel>();
    auto work = [this, id, cancel, request = std::move(request)] {
        if (cancel->cancelled()) return;  // the client left while the request waited its turn
        ApiResponse response;
        {
            const PgCancelScope scope(cancel);
            response = dispatch(request);
        }
        // Back on the main thread the connection is looked up again: the client may be gone.
        QMetaObject::invokeMethod(
            this,
            [this, id, cancel, response = std::move(response)]() mutable {
                if (m_running.value(id) == cancel) m_running.remove(id);
                if (HttpConnection* connection = m_connections.value(id)) connection->deliver(std::move(response));
                else m_disk.release(std::move(response.file));
            },
            Qt::QueuedConnection);
    };
    if (!disk) {
        m_running.insert(id, cancel);
        (auth ? m_authPool : m_pool).start(std::move(work));
    } else if (underWay) {
        m_running.insert(id, cancel);
        m_disk.start(std::move(work));
    } else if (m_disk.tryStart(work)) {
        m_running.insert(id, cancel);
    } else {
        // Too much waits on the disk already: refused at once; the rest of the API goes on.
        ApiResponse busy = module->diskBusy();
        std::fprintf(stderr, "%s %s %d 0.0ms (disk busy)\n", method.constData(), qUtf8Printable(path), busy.status);
        onConnection(id, [busy = std::move(busy)](HttpConnection& connection) mutable { connection.deliver(std::move(busy)); });
    }
}

void GatewayServer::onConnection(quint64 id, std::function<void(HttpConnection&)> then) {
    QMetaObject::invokeMethod(
        this,
        [this, id, then = std::move(then)]() mutable {
            if (HttpConnection* connection = m_connections.value(id)) then(*connection);
            else m_disk.release(std::make_shared<std::function<void(HttpConnection&)>>(std::move(then)));
        },
        Qt::QueuedConnection);
}

RouteModule* GatewayServer::moduleFor(const QString& path, QString* subPath) const {
    for (const auto& module : m_modules) {
        const QString prefix = module->prefix();
        if (path == prefix || path.startsWith(prefix + '/')) {
            *subPath = path.mid(prefix.size() + 1);
            return module.get();
        }
    }
    return nullptr;
}

void GatewayServer::planBody(quint64 id, RouteModule* module, ApiRequest head, QString subPath) {
    // The plan may read the database, and a planned body is kept in a file: both on a disk thread,
    // within the bound.
    const bool started = m_disk.tryStart([this, id, module, head, subPath] {
        RouteModule::BodyPlan plan;
        try {
            plan = module->plan(head, subPath);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tivorn-backend: internal error planning %s %s: %s\n", head.method.constData(),
                         qUtf8Printable(head.path), e.what());
            plan.refusal = ApiResponse::json(500, Json{{"message", "internal error"}});
        }
        OpenedSpool opened;
        if (!plan.refusal) opened = openSpool(plan.spoolDir);
        onConnection(id, [plan = std::move(plan), opened = std::move(opened)](HttpConnection& connection) mutable {
            connection.planned(plan, std::move(opened));
        });
    });
    if (started) return;
    RouteModule::BodyPlan busy;
    busy.refusal = module->diskBusy();
    std::fprintf(stderr, "%s %s %d 0.0ms (disk busy)\n", head.method.constData(), qUtf8Printable(head.path), busy.refusal->status);
    onConnection(id, [busy = std::move(busy)](HttpConnection& connection) { connection.planned(busy, {}); });
}

void GatewayServer::upgrade(quint64 id, QTcpSocket* socket, const QString& clientAddress) {
    if (HttpConnection* connection = m_connections.take(id)) connection->deleteLater();
    if (!unavailable().isEmpty()) {
        // No realtime until the database answers: the client connects again later.
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The WebSocket server hands the socket on wrapped; its client is found again by its peer.
    const QString key = upgradeKey(socket->peerAddress(), socket->peerPort());
    m_upgradeClients.insert(key, {socket, clientAddress});
    connect(socket, &QObject::destroyed, this, [this, key, socket] {
        if (const auto it = m_upgradeClients.constFind(key); it != m_upgradeClients.constEnd() && it->socket == socket)
            m_upgradeClients.erase(it);
    });
    m_websockets.handleConnection(socket);
}

void GatewayServer::forget(quint64 id) {
    if (HttpConnection* connection = m_connections.take(id)) connection->deleteLater();
    // Its request's statement stops on the server; cancelling connects to the database, so it
    // is done off the main thread.
    if (std::shared_ptr<PgCancel> cancel = m_running.take(id)) QThreadPool::globalInstance()->start([cancel] { cancel->cancel(); });
}

ApiResponse GatewayServer::dispatch(const ApiRequest& request) {
    QElapsedTimer timer;
    timer.start();
    ApiResponse response = ApiResponse::json(404, Json{{"message", "no Route matched with those values"}});
    if (const QString reason = unavailable(); !reason.isEmpty()) {
        // Nothing is served (nor a module looked up: they are being added) until the database is.
        response = ApiResponse::json(503, Json{{"code", 503},
                                               {"error_code", "database_unavailable"},
                                               {"msg", reason.toStdString()},
                                               {"message", reason.toStdString()}});
        std::fprintf(stderr, "%s %s %d %.1fms\n", request.method.constData(), qUtf8Printable(request.path), response.status,
                     static_cast<double>(timer.nsecsElapsed()) / 1e6);
        return response;
    }
    if (request.path == QLatin1String("/realtime/v1/websocket"))
        response = ApiResponse::json(400, Json{{"message", "websocket upgrade required"}});
    QString subPath;
    if (RouteModule* module = moduleFor(request.path, &subPath)) {
        try {
            response = module->handle(request, subPath);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tivorn-backend: internal error on %s %s: %s\n", request.method.constData(),
                         qUtf8Printable(request.path), e.what());
            response = ApiResponse::json(500, Json{{"message", "internal error"}});
        }
    }
    // Only method, path, status and time: query strings, headers and bodies may carry secrets.
    std::fprintf(stderr, "%s %s %d %.1fms\n", request.method.constData(), qUtf8Printable(request.path), response.status,
                 static_cast<double>(timer.nsecsElapsed()) / 1e6);
    return response;
}
