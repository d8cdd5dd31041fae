#include "disk_work.h"

DiskWork::DiskWork(int threads, int maxWaiting, int expiryMs) : m_maxWaiting(maxWaiting) {
    m_pool.setMaxThreadCount(threads);
    // Storage's requests run here: a thread that ends gives back its database session.
    m_pool.setExpiryTimeout(expiryMs);
}

DiskWork::~DiskWork() { m_pool.waitForDone(); }

bool DiskWork::tryStart(std::function<void()> work) {
    int waiting = m_waiting.load();
    do {
        if (waiting >= m_maxWaiting) return false;
    } while (!m_waiting.compare_exchange_weak(waiting, waiting + 1));
    run(std::move(work));
    return true;
}

void DiskWork::start(std::function<void()> work) {
    ++m_waiting;
    run(std::move(work));
}

void DiskWork::run(std::function<void()> work) {
    m_pool.start([this, work = std::move(work)] {
        // Given back however the work ends.
        struct Done {
            std::atomic<int>& waiting;
            ~Done() { --waiting; }
        } done{m_waiting};
        work();
    });
}
