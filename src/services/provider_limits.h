#pragma once
// The limits of one provider exchange: its time-outs with the configured whole deadline, and the
// configured bound on the answer's bytes (ApiConfig, read at each request).

#include "platform/http_client.h"
#include "services/api_config.h"

inline HttpLimits providerLimits(HttpTimeouts timeouts = {}) {
    return HttpLimits(timeouts.within(ApiConfig::providerRequestDeadline()), ApiConfig::providerMaxResponseBytes());
}
