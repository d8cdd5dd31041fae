/*
 * Wires storage, the edge functions and realtime into one gateway server. add builds the parts and
 * keeps plain pointers to the two that need the public address later; setPublicUrl passes that
 * address to the functions and into the workers' environment. The Services object is a child of
 * the server, so Qt deletes it, and the supervisor under it, together with the server.
 */
#include "backend_services.h"

#include "functions_module.h"
#include "gateway_server.h"
#include "realtime_hub.h"
#include "storage_module.h"
#include "worker_supervisor.h"

#include <QFileInfo>

namespace backend_services {

class Services final : public QObject {
public:
    Services(QObject* parent) : QObject(parent) {}
    FunctionsModule* functions = nullptr;
    WorkerSupervisor* workers = nullptr;
};

Services* add(GatewayServer& server, const GatewayConfig& config, const QString& configPath) {
    auto* services = new Services(&server);
    auto* workers = new WorkerSupervisor(config.workerCommand,
                                         {QStringLiteral("TIVORN_BACKEND_CONFIG=") + QFileInfo(configPath).absoluteFilePath()}, services);
    FunctionSettings settings;
    settings.dataDir = config.dataDir;
    settings.freedFileGraceSeconds = config.freedFileGraceSeconds;
    settings.workers = workers;
    services->workers = workers;
    auto functions = std::make_unique<FunctionsModule>(config, settings);
    // Taken before the move below empties the unique_ptr; the module itself stays where it is on
    // the heap.
    services->functions = functions.get();
    server.addModule(std::make_unique<StorageModule>(config));
    server.addModule(std::move(functions));
    auto* hub = new RealtimeHub(config, services);
    hub->attach(server);
    return services;
}

void setPublicUrl(Services* services, const QString& url) {
    if (services && services->functions) services->functions->setPublicUrl(url);
    // Workers reach the catalogue through the gateway, whose port may be chosen at start.
    if (services && services->workers) services->workers->addEnvironment(QStringLiteral("TIVORN_GATEWAY_URL=") + url);
}

}  // namespace backend_services
