#pragma once
// The HTTP front: one listening socket on one port. Connections are read on the main thread and
// each request is parsed (Boost.Beast's HTTP/1.1 parser, fed from the socket) within the
// configured size and time limits, copied into an ApiRequest and handed to the route module owning
// its path prefix, on a thread pool whose threads each keep their own database connections. The
// reply comes back to the main thread and is written only if its connection still exists.
// WebSocket upgrades go to a QWebSocketServer, and from there to whoever takes them
// (newWebSocketConnection).

#include "gateway_config.h"
#include "route_module.h"

#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QThreadPool>
#include <QWebSocketServer>

#include <memory>
#include <vector>

class HttpConnection;
class QTcpSocket;
class QWebSocket;

class GatewayServer : public QObject {
    Q_OBJECT
public:
    explicit GatewayServer(const GatewayConfig& config, QObject* parent = nullptr);
    ~GatewayServer() override;

    void addModule(std::unique_ptr<RouteModule> module);
    // Listens on the configured host and port; returns the port (0 on failure).
    quint16 listen();

    ApiResponse dispatch(const ApiRequest& request);

    // Upgraded WebSocket connections not yet taken; the taker owns what it takes.
    bool hasPendingWebSocketConnections() const;
    QWebSocket* nextPendingWebSocketConnection();

signals:
    void newWebSocketConnection();

private:
    friend class HttpConnection;
    void accept();
    // Runs the request on the pool; the reply goes to the connection `id` if it still exists.
    void submit(quint64 id, ApiRequest request);
    void upgrade(quint64 id, QTcpSocket* socket);
    void forget(quint64 id);

    GatewayConfig m_config;
    QTcpServer m_listener;
    QWebSocketServer m_websockets;
    QThreadPool m_pool;
    std::vector<std::unique_ptr<RouteModule>> m_modules;
    QHash<quint64, HttpConnection*> m_connections;  // main thread only
    quint64 m_nextId = 1;
};
