#pragma once
// One service of the gateway under a path prefix ("/rest/v1", "/auth/v1", later storage,
// functions, realtime). Handlers run on pool threads and answer synchronously.

#include "api_message.h"

class RouteModule {
public:
    virtual ~RouteModule() = default;
    virtual QString prefix() const = 0;
    // `subPath` is the path after the prefix without its leading '/'.
    virtual ApiResponse handle(const ApiRequest& request, const QString& subPath) = 0;
};
