#pragma once
// A gateway in this process, on a thread of its own (its event loop is not the caller's): auth,
// the data API and storage, on a running fixture's database and data folder, with settings of the
// caller's over the fixture's. For tests and benchmarks that reach into the gateway (the disk
// seams, its counts) while they time it from outside. Header-only: only programs that link the
// gateway's library use it.

#include "auth_module.h"
#include "gateway_config.h"
#include "gateway_server.h"
#include "pg_connection.h"
#include "rest_module.h"
#include "schema_cache.h"
#include "storage_module.h"

#include <QHash>
#include <QString>
#include <QThread>

#include <memory>
#include <optional>

namespace testsupport {

class LocalGateway final {
public:
    LocalGateway() = default;
    ~LocalGateway() { stop(); }
    LocalGateway(const LocalGateway&) = delete;
    LocalGateway& operator=(const LocalGateway&) = delete;

    // Starts it with `values` (a fixture's configValues() with the caller's changes; its port is
    // chosen freely); false when it does not start, and `error` says why.
    bool start(QHash<QString, QString> values, QString* error) {
        values.insert(QStringLiteral("port"), QStringLiteral("0"));
        const std::optional<GatewayConfig> config = GatewayConfig::fromValues(values, error);
        if (!config) return false;
        m_config = *config;
        m_context = std::make_unique<QObject>();
        m_context->moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            m_context.get(),
            [this, error] {
                PgConnection& conn =
                    PgConnection::forThread({m_config.dbHost, m_config.dbPort, m_config.dbName, m_config.dbUser, m_config.dbPassword}, 0);
                PgError dbError;
                if (!m_schema.reload(conn, &dbError)) {
                    *error = QStringLiteral("cannot read the schema: %1").arg(dbError.message);
                    return;
                }
                m_server = std::make_unique<GatewayServer>(m_config);
                m_server->addModule(std::make_unique<AuthModule>(m_config));
                m_server->addModule(std::make_unique<RestModule>(m_config, m_schema));
                m_server->addModule(std::make_unique<StorageModule>(m_config));
                m_port = m_server->listen();
                if (m_port == 0) *error = QStringLiteral("cannot listen");
            },
            Qt::BlockingQueuedConnection);
        return m_port != 0;
    }

    // Ends it on its thread, then the thread.
    void stop() {
        if (!m_context) return;
        QMetaObject::invokeMethod(m_context.get(), [this] { m_server.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        m_context.reset();
        m_port = 0;
    }

    quint16 port() const { return m_port; }
    // Its disk operations waiting or running (read from any thread).
    int diskOperations() const { return m_server ? m_server->diskOperations() : 0; }

private:
    GatewayConfig m_config;
    QThread m_thread;
    std::unique_ptr<QObject> m_context;  // lives on m_thread
    SchemaCache m_schema;
    std::unique_ptr<GatewayServer> m_server;  // made and ended on m_thread
    quint16 m_port = 0;
};

}  // namespace testsupport
