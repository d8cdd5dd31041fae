#include "platform/async.h"
#include "platform/pending_events.h"

#include <QEvent>
#include <QObject>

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

namespace async {

namespace {

// Sees every event delivered to an object of the main thread while it is installed on the application.
class DeliveryCounter final : public QObject {
public:
    int delivered = 0;

protected:
    bool eventFilter(QObject*, QEvent*) override {
        ++delivered;
        return false;
    }
};

}  // namespace

void deliverPending() {
    auto* app = QCoreApplication::instance();
    // Without an application nothing is posted: every answer resumes its waiter at once.
    if (!app) return;
    DeliveryCounter counter;
    app->installEventFilter(&counter);
    // A delivery may post more (the next step of a resumed coroutine, a deleteLater). The bound keeps
    // two objects that post to each other from holding the end for ever.
    constexpr int kMaxPasses = 1000;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        counter.delivered = 0;
        QCoreApplication::sendPostedEvents();
        // Those posted outside any event loop are delivered only when asked for by their type.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (counter.delivered == 0) break;
    }
    app->removeEventFilter(&counter);
}

}  // namespace async
