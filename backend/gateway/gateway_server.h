#pragma once
// The HTTP front: one listening socket on one port. Connections are read on the main thread and
// each request is parsed (Boost.Beast's HTTP/1.1 parser, fed from the socket) within the
// configured size and time limits, copied into an ApiRequest and handed to the route module owning
// its path prefix, on a thread pool whose threads each keep their own database connections (auth,
// with the health check, has a pool of its own, so slow data requests never queue sign-ins). The
// reply comes back to the main thread and is written only if its connection still exists; a
// connection that goes away first has its request's running statement cancelled. A module may
// plan a request's body from its header (storage uploads: refused at once, or kept in a file),
// and a reply may be sent from a file in bounded pieces.
// Nothing that may wait on a disk runs on the main thread: a kept body's pieces are written, flushed
// and closed, a file reply's pieces read, and the requests of a module that works on the disk
// handled, on the disk threads (DiskWork, within its bound); each result comes back to the main
// thread and goes to its connection only if that still exists.
// WebSocket upgrades go to a QWebSocketServer, and from there to whoever takes them
// (newWebSocketConnection).

#include "disk_work.h"
#include "gateway_config.h"
#include "memory_budget.h"
#include "pg_connection.h"
#include "route_module.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QThreadPool>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <mutex>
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
    // While `reason` is not empty every request is answered 503 with it, and no module is asked
    // (a gateway waiting for its database adds its modules once it answers, then clears it).
    void setUnavailable(const QString& reason);
    QString unavailable() const;
    // Listens on the configured host and port; returns the port (0 on failure).
    quint16 listen();

    ApiResponse dispatch(const ApiRequest& request);

    // Upgraded WebSocket connections not yet taken; the taker owns what it takes, and is told
    // its client's address (client_address.h), read from the upgrade request.
    bool hasPendingWebSocketConnections() const;
    QWebSocket* nextPendingWebSocketConnection(QString* clientAddress);

    // Disk operations waiting or running (max_disk_operations bounds the new ones).
    int diskOperations() const { return m_disk.waiting(); }
    // What the transport holds for its clients now (max_held_bytes bounds it), and its open
    // connections.
    qint64 heldBytes() const { return m_budget->held(); }
    int openConnections() const { return m_openConnections; }

signals:
    void newWebSocketConnection();

private:
    friend class HttpConnection;
    void accept();
    // Runs the request on the pool; the reply goes to the connection `id` if it still exists.
    void submit(quint64 id, ApiRequest request);
    // The module owning `path` (and the path below its prefix), or null.
    RouteModule* moduleFor(const QString& path, QString* subPath) const;
    // Asks `module` on the pool what to do with the body of `head`; the answer goes to `id`.
    void planBody(quint64 id, RouteModule* module, ApiRequest head, QString subPath);
    void upgrade(quint64 id, QTcpSocket* socket, const QString& clientAddress);
    void forget(quint64 id);
    // Whether one more connection counted toward `address` (empty: the total alone) is under the caps.
    bool admits(const QString& address);
    void countConnection(const QString& address, int change);
    // Disconnects the clients (but `self`) whose unsent answers have waited longest without being
    // read, until `incoming` more bytes charged to `address` fit the budgets.
    void makeRoom(quint64 self, const QString& address, qint64 incoming);
    // Runs `then` on the main thread with the connection `id` if it still exists; when it has gone,
    // `then` (and whatever files it holds) is let go on a disk thread instead.
    void onConnection(quint64 id, std::function<void(HttpConnection&)> then);

    GatewayConfig m_config;
    QTcpServer m_listener;
    QWebSocketServer m_websockets;
    QThreadPool m_pool;
    QThreadPool m_authPool;
    DiskWork m_disk;
    std::shared_ptr<MemoryBudget> m_budget;
    QElapsedTimer m_clock;  // when clients last read their answers, on the monotonic clock
    int m_openConnections = 0;
    QHash<QString, int> m_connectionsByAddress;
    qint64 m_refusedConnections = 0;  // since the last line saying so
    QElapsedTimer m_refusalLogged;
    std::vector<std::unique_ptr<RouteModule>> m_modules;
    mutable std::mutex m_unavailableMutex;
    QString m_unavailable;
    QHash<quint64, HttpConnection*> m_connections;  // main thread only
    QHash<quint64, std::shared_ptr<PgCancel>> m_running;  // requests with the handlers; main thread only
    // The client of each upgraded connection, by its peer's address and port, until it is taken.
    struct UpgradeClient {
        const QTcpSocket* socket = nullptr;
        QString client;
    };
    QHash<QString, UpgradeClient> m_upgradeClients;
    quint64 m_nextId = 1;
};
