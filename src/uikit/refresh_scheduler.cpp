#include "uikit/refresh_scheduler.h"

RefreshScheduler::RefreshScheduler(QObject* owner, std::function<void()> refresh)
    : QObject(owner), m_refresh(std::move(refresh)) {}

void RefreshScheduler::schedule() {
    if (m_pending) {
        return;
    }
    m_pending = true;
    // Queued on this object, so a refresh never runs after its owner is gone.
    QMetaObject::invokeMethod(this, &RefreshScheduler::run, Qt::QueuedConnection);
}

void RefreshScheduler::flush() {
    if (m_pending) {
        run();
    }
}

void RefreshScheduler::run() {
    if (!m_pending) {
        return;
    }
    m_pending = false;
    m_refresh();
}
