#pragma once
// The HTTP front: one QHttpServer on one port; each request is copied into an ApiRequest and
// handed to the route module owning its path prefix, on a thread pool whose threads each keep
// their own database connections.

#include "gateway_config.h"
#include "route_module.h"

#include <QHttpServer>
#include <QObject>
#include <QThreadPool>

#include <memory>
#include <vector>

class GatewayServer : public QObject {
    Q_OBJECT
public:
    explicit GatewayServer(const GatewayConfig& config, QObject* parent = nullptr);
    ~GatewayServer() override;

    void addModule(std::unique_ptr<RouteModule> module);
    // Listens on the configured host and port; returns the port (0 on failure).
    quint16 listen();

    ApiResponse dispatch(const ApiRequest& request);
    // The realtime service adopts WebSocket upgrades from here (newWebSocketConnection).
    QHttpServer& httpServer() { return m_server; }

private:
    GatewayConfig m_config;
    QHttpServer m_server;
    QThreadPool m_pool;
    std::vector<std::unique_ptr<RouteModule>> m_modules;
};
