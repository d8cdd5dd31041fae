#include "gateway_server.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QtConcurrent>

#include <cstdio>

GatewayServer::GatewayServer(const GatewayConfig& config, QObject* parent) : QObject(parent), m_config(config) {
    m_pool.setMaxThreadCount(config.threads);
    m_pool.setExpiryTimeout(-1);  // threads keep their database connections for the life of the server
    // An upgrade must match a route that writes nothing; the socket then goes to newWebSocketConnection.
    m_server.route("/realtime/v1/websocket", [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) != 0)
            responder.write(QByteArray(R"({"message":"websocket upgrade required"})"), "application/json", QHttpServerResponder::StatusCode::BadRequest);
    });
    m_server.route("/<arg>", [this](const QUrl&, const QHttpServerRequest& request) {
        ApiRequest copy = ApiRequest::from(request);
        return QtConcurrent::run(&m_pool, [this, copy = std::move(copy)]() { return dispatch(copy).toHttp(); });
    });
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
    const int port = m_server.listen(address, static_cast<quint16>(m_config.port));
    return port > 0 ? static_cast<quint16>(port) : 0;
}

ApiResponse GatewayServer::dispatch(const ApiRequest& request) {
    QElapsedTimer timer;
    timer.start();
    ApiResponse response = ApiResponse::json(404, Json{{"message", "no Route matched with those values"}});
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
