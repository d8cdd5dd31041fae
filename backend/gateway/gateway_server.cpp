#include "gateway_server.h"

#include "platform/json.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace http = boost::beast::http;

namespace {

// How long a refused request's connection keeps swallowing what the client still sends, so the
// client reads the refusal instead of a reset.
constexpr int kLingerMs = 2000;

QByteArray bytes(boost::beast::string_view s) { return QByteArray(s.data(), qsizetype(s.size())); }

bool noBodyAllowed(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

QString peerText(const QTcpSocket& socket) {
    const QHostAddress peer = socket.peerAddress();
    bool mapped = false;
    const quint32 v4 = peer.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4).toString() : peer.toString();
}

}  // namespace

// One client connection: reads requests one at a time, answers them in order, and closes it when
// the client sends too much, too slowly, or nothing at all for too long.
class HttpConnection final : public QObject {
public:
    HttpConnection(GatewayServer& server, QTcpSocket* socket, quint64 id)
        : QObject(&server), m_server(server), m_config(server.m_config), m_socket(socket), m_id(id) {
        m_socket->setParent(this);
        // What the socket holds unread is bounded; the client waits (TCP) until it is taken.
        m_socket->setReadBufferSize(std::max(m_config.maxHeaderBytes + 1024, 64 * 1024));
        m_headerTimer.setSingleShot(true);
        m_headerTimer.setInterval(m_config.headerTimeoutSeconds * 1000);
        m_idleTimer.setSingleShot(true);
        m_idleTimer.setInterval(m_config.idleTimeoutSeconds * 1000);
        connect(&m_headerTimer, &QTimer::timeout, this, [this] { refuse(408, "request header not received in time"); });
        connect(&m_idleTimer, &QTimer::timeout, this, [this] { m_socket->abort(); });
        connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::process);
        connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::onWritten);
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { m_server.forget(m_id); });
        m_idleTimer.start();
        process();
    }

    // The handlers' reply; the connection was idle meanwhile, so nothing else is being written.
    void deliver(const ApiResponse& response) {
        m_busy = false;
        write(response, m_keepAlive);
        if (!m_keepAlive) return;
        m_parser.reset();
        m_idleTimer.start();
        process();  // a request the client sent behind this one
    }

private:
    using Parser = http::request_parser<http::string_body>;

    void process() {
        if (m_draining) {
            m_socket->readAll();
            return;
        }
        while (!m_busy && !m_closing) {
            if (m_parser && m_parser->is_done()) return dispatch();
            if (m_socket->bytesAvailable() == 0) return;
            m_idleTimer.start();
            if (!m_parser) {
                m_parser.emplace();
                m_parser->header_limit(std::uint32_t(m_config.maxHeaderBytes));
                m_parser->body_limit(std::uint64_t(std::max(m_config.maxBodyBytes, m_config.maxUploadBytes)));
                m_parser->eager(false);  // stop after the header: its checks come before any body byte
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
            if (ec == http::error::body_limit) return refuse(413, "request body too large");
            if (ec) return refuse(400, "malformed HTTP request");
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
                m_parser->eager(true);
                continue;
            }
            m_socket->skip(qint64(used));
        }
    }

    // Limits known from the header alone; false when the request was refused.
    bool checkHeader() {
        const auto& header = m_parser->get();
        if (header.target().size() > std::size_t(m_config.maxUrlBytes)) {
            refuse(414, "request URL too long");
            return false;
        }
        const bool storage = header.target().starts_with("/storage/v1/");
        const std::uint64_t cap = std::uint64_t(storage ? m_config.maxUploadBytes : m_config.maxBodyBytes);
        const auto length = m_parser->content_length();
        if (length && *length > cap) {
            refuse(413, "request body too large");
            return false;
        }
        m_parser->body_limit(cap);
        if (bytes(header[http::field::expect]).compare("100-continue", Qt::CaseInsensitive) == 0 && !m_parser->is_done())
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        return true;
    }

    void dispatch() {
        auto& message = m_parser->get();
        ApiRequest request = ApiRequest::fromTarget(bytes(message.method_string()), bytes(message.target()));
        for (const auto& field : message) request.headers.append({bytes(field.name_string()).toLower(), bytes(field.value())});
        request.body = QByteArray(message.body().data(), qsizetype(message.body().size()));
        message.body().clear();
        message.body().shrink_to_fit();
        request.remoteAddress = peerText(*m_socket);
        m_keepAlive = message.keep_alive();
        m_head = message.method() == http::verb::head;
        m_busy = true;
        m_idleTimer.stop();  // the server's own time is not the client's idleness
        m_server.submit(m_id, std::move(request));
    }

    void write(const ApiResponse& response, bool keepAlive) {
        const auto reason = http::obsolete_reason(http::int_to_status(unsigned(response.status)));
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                         (reason.empty() ? QByteArray("Status") : bytes(reason)) + "\r\n";
        const bool bodyAllowed = !noBodyAllowed(response.status);
        if (!response.contentType.isEmpty()) out += "Content-Type: " + response.contentType + "\r\n";
        else if (!response.body.isEmpty() && bodyAllowed) out += "Content-Type: text/plain\r\n";
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
        if (bodyAllowed) out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        if (!keepAlive) out += "Connection: close\r\n";
        out += "\r\n";
        if (bodyAllowed && !m_head) out += response.body;
        m_socket->write(out);
        // Out now rather than on the next pass of the event loop: the reply is complete.
        m_socket->flush();
        if (!keepAlive) m_closing = true;
        onWritten();
    }

    void onWritten() {
        if (m_socket->bytesToWrite() > 0) {
            m_idleTimer.start();  // a client that stops reading is idle too
            return;
        }
        if (!m_closing || m_draining) return;
        // Everything is out: end our side, swallow what still arrives for a moment, then go.
        m_draining = true;
        m_headerTimer.stop();
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
        m_socket->setReadBufferSize(64 * 1024);
        m_socket->readAll();
        m_idleTimer.start(kLingerMs);
    }

    // Answers with an error and closes the connection (what follows in it cannot be trusted).
    void refuse(int status, const char* message) {
        m_headerTimer.stop();
        if (m_closing) return;
        m_busy = false;
        m_head = false;
        write(ApiResponse::json(status, Json{{"message", message}}), false);
    }

    void handOver() {
        m_headerTimer.stop();
        m_idleTimer.stop();
        m_socket->disconnect(this);
        m_socket->setParent(nullptr);
        // Frames have their own cap (max_frame_bytes), checked from each frame's header.
        m_socket->setReadBufferSize(0);
        m_server.upgrade(m_id, m_socket);
    }

    GatewayServer& m_server;
    const GatewayConfig& m_config;
    QTcpSocket* m_socket;
    const quint64 m_id;
    std::optional<Parser> m_parser;
    bool m_headerChecked = false;
    qsizetype m_held = 0;  // header bytes the parser has taken that are still in the socket
    bool m_busy = false;      // a request is with the handlers
    bool m_keepAlive = true;  // of the request being answered
    bool m_head = false;
    bool m_closing = false;   // the last reply is written; nothing more is read
    bool m_draining = false;
    QTimer m_headerTimer;
    QTimer m_idleTimer;
};

GatewayServer::GatewayServer(const GatewayConfig& config, QObject* parent)
    : QObject(parent), m_config(config), m_websockets(QStringLiteral("tivorn-backend"), QWebSocketServer::NonSecureMode) {
    m_pool.setMaxThreadCount(config.threads);
    m_pool.setExpiryTimeout(-1);  // threads keep their database connections for the life of the server
    m_listener.setListenBacklogSize(1024);
    m_listener.setMaxPendingConnections(1024);
    connect(&m_listener, &QTcpServer::newConnection, this, &GatewayServer::accept);
    m_websockets.setHandshakeTimeout(config.headerTimeoutSeconds * 1000);
    connect(&m_websockets, &QWebSocketServer::newConnection, this, &GatewayServer::newWebSocketConnection);
}

GatewayServer::~GatewayServer() {
    m_pool.waitForDone();
}

void GatewayServer::addModule(std::unique_ptr<RouteModule> module) {
    m_modules.push_back(std::move(module));
}

quint16 GatewayServer::listen() {
    const QHostAddress address(m_config.host);
    if (address.isNull()) return 0;
    if (!m_listener.listen(address, static_cast<quint16>(m_config.port))) return 0;
    return m_listener.serverPort();
}

bool GatewayServer::hasPendingWebSocketConnections() const { return m_websockets.hasPendingConnections(); }

QWebSocket* GatewayServer::nextPendingWebSocketConnection() { return m_websockets.nextPendingConnection(); }

void GatewayServer::accept() {
    while (QTcpSocket* socket = m_listener.nextPendingConnection()) {
        const quint64 id = m_nextId++;
        m_connections.insert(id, new HttpConnection(*this, socket, id));
    }
}

void GatewayServer::submit(quint64 id, ApiRequest request) {
    m_pool.start([this, id, request = std::move(request)] {
        ApiResponse response = dispatch(request);
        // Back on the main thread the connection is looked up again: the client may be gone.
        QMetaObject::invokeMethod(
            this,
            [this, id, response = std::move(response)] {
                if (HttpConnection* connection = m_connections.value(id)) connection->deliver(response);
            },
            Qt::QueuedConnection);
    });
}

void GatewayServer::upgrade(quint64 id, QTcpSocket* socket) {
    if (HttpConnection* connection = m_connections.take(id)) connection->deleteLater();
    m_websockets.handleConnection(socket);
}

void GatewayServer::forget(quint64 id) {
    if (HttpConnection* connection = m_connections.take(id)) connection->deleteLater();
}

ApiResponse GatewayServer::dispatch(const ApiRequest& request) {
    QElapsedTimer timer;
    timer.start();
    ApiResponse response = ApiResponse::json(404, Json{{"message", "no Route matched with those values"}});
    if (request.path == QLatin1String("/realtime/v1/websocket"))
        response = ApiResponse::json(400, Json{{"message", "websocket upgrade required"}});
    for (const auto& module : m_modules) {
        const QString prefix = module->prefix();
        if (request.path == prefix || request.path.startsWith(prefix + '/')) {
            try {
                response = module->handle(request, request.path.mid(prefix.size() + 1));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "tivorn-backend: internal error on %s %s: %s\n", request.method.constData(),
                             qUtf8Printable(request.path), e.what());
                response = ApiResponse::json(500, Json{{"message", "internal error"}});
            }
            break;
        }
    }
    // Only method, path, status and time: query strings, headers and bodies may carry secrets.
    std::fprintf(stderr, "%s %s %d %.1fms\n", request.method.constData(), qUtf8Printable(request.path), response.status,
                 static_cast<double>(timer.nsecsElapsed()) / 1e6);
    return response;
}
