#include "platform/async.h"

Q_LOGGING_CATEGORY(lcAsync, "tivorn.async")

namespace async::detail {

void logDetachedFailure(const char* what, const std::exception* error) {
    if (error) {
        qCWarning(lcAsync, "%s failed: %s", what, error->what());
    } else {
        qCWarning(lcAsync, "%s failed with an unknown error", what);
    }
}

}  // namespace async::detail
