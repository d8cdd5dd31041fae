#include "rate_limiter.h"

std::optional<int> RateLimiter::attempt(const QString& key, int limit, int windowSeconds, qint64 nowSeconds) {
    QMutexLocker lock(&m_mutex);
    // Ended windows are dropped now and then, so a flood of distinct keys cannot grow the table for ever.
    if (nowSeconds - m_lastPurge >= windowSeconds) {
        for (auto it = m_windows.begin(); it != m_windows.end();) {
            if (nowSeconds - it->start >= windowSeconds) it = m_windows.erase(it);
            else ++it;
        }
        m_lastPurge = nowSeconds;
    }
    Window& w = m_windows[key];
    if (w.count == 0 || nowSeconds - w.start >= windowSeconds) {
        w.start = nowSeconds;
        w.count = 0;
    }
    if (w.count >= limit) return static_cast<int>(std::max<qint64>(1, w.start + windowSeconds - nowSeconds));
    ++w.count;
    return std::nullopt;
}

void RateLimiter::forgive(const QString& key) {
    QMutexLocker lock(&m_mutex);
    const auto it = m_windows.find(key);
    if (it != m_windows.end() && it->count > 0) --it->count;
}
