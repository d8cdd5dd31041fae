#pragma once
// Storage, the edge functions and realtime, added to a gateway server in one call.

#include "gateway_config.h"

#include <QString>

class GatewayServer;
class QObject;

namespace backend_services {

// Registers the three services on `server` (before it listens). `configPath` is the gateway's
// configuration file: its "worker_command" key names the worker program of fly-worker, and the
// worker is told where the file is (TIVORN_BACKEND_CONFIG). The returned object owns the realtime
// hub and the worker processes; keep it alive while serving, then call setPublicUrl once listening.
class Services;
Services* add(GatewayServer& server, const GatewayConfig& config, const QString& configPath);
void setPublicUrl(Services* services, const QString& url);

}  // namespace backend_services
