#pragma once
// The gateway's disk work, on threads of its own: a disk that stalls (a slow or hung shared file
// system) holds these threads and nothing else, never the event loop nor the threads serving the
// data API, sign-ins and health. How many operations may wait or run at once is bounded: past the
// bound new work is refused at once instead of queueing behind a disk that may never answer.

#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

class DiskWork {
public:
    // `threads` run the work; at most `maxWaiting` operations wait or run at once (see tryStart).
    // A thread idle for `expiryMs` ends (-1: never).
    DiskWork(int threads, int maxWaiting, int expiryMs = -1);
    ~DiskWork();
    DiskWork(const DiskWork&) = delete;
    DiskWork& operator=(const DiskWork&) = delete;

    // Runs `work` on a disk thread unless `maxWaiting` operations already wait or run; false then,
    // and nothing runs. For work that starts something new (a request).
    bool tryStart(std::function<void()> work);
    // Runs `work` on a disk thread whatever waits, counted as waiting too: the next step of work
    // already under way (a transfer's next piece, its flush), which the bound must not cut off.
    void start(std::function<void()> work);
    // Lets go of `held` on a disk thread: its last holder may close a file or remove one. Not
    // counted: it cannot be refused, and each connection has but a few such to let go.
    template <class T>
    void release(std::shared_ptr<T> held) {
        if (held) m_pool.start([held = std::move(held)]() mutable { held.reset(); });
    }

    // Operations waiting or running.
    int waiting() const { return m_waiting.load(); }
    // Waits until every operation has run.
    void waitForDone() { m_pool.waitForDone(); }

private:
    void run(std::function<void()> work);

    QThreadPool m_pool;
    const int m_maxWaiting;
    std::atomic<int> m_waiting{0};
};
