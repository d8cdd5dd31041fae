#pragma once
// One service of the gateway under a path prefix ("/rest/v1", "/auth/v1", later storage,
// functions, realtime). Handlers run on pool threads (the disk threads for a module that works on
// the disk) and answer synchronously.

#include "api_message.h"

#include <optional>

class RouteModule {
public:
    virtual ~RouteModule() = default;
    virtual QString prefix() const = 0;
    // `subPath` is the path after the prefix without its leading '/'.
    virtual ApiResponse handle(const ApiRequest& request, const QString& subPath) = 0;

    // What a module decides about a request's body from its header alone, before any of the
    // body is read (on a pool thread): a refusal sent at once, or the body kept in a file in
    // `spoolDir` up to `cap` bytes, beyond which `tooLarge` answers.
    struct BodyPlan {
        std::optional<ApiResponse> refusal;
        qint64 cap = 0;
        ApiResponse tooLarge;
        QString spoolDir;  // where the body's file is made
    };
    // Whether this request's body should be planned by plan() (main thread; cheap, header only).
    virtual bool plansBody(const ApiRequest& head, const QString& subPath) const {
        (void)head;
        (void)subPath;
        return false;
    }
    virtual BodyPlan plan(const ApiRequest& head, const QString& subPath) {
        (void)head;
        (void)subPath;
        return {};
    }

    // Whether this module's requests work on the disk: they run on the disk threads, within the
    // bound on disk operations (max_disk_operations), and past it are answered with diskBusy().
    virtual bool usesDisk() const { return false; }
    virtual ApiResponse diskBusy() const { return ApiResponse::empty(503); }
};
