/*
 * Estimates in bytes what frames, rows and changes cost to hold, and picks the sockets to close
 * when a shared budget would be passed. It is plain arithmetic without state: callers add up the
 * charges and do the closing.
 */
#include "realtime_budget.h"

#include <algorithm>
#include <numeric>

namespace realtime_budget {

namespace {

// Beyond its bytes, a send buffer holding a small frame takes a block and its bookkeeping.
constexpr qint64 kBufferBase = 4 * 1024;

}  // namespace

// An empty buffer costs nothing; 8000 unsent bytes cost 8000 + 1000 + 4096 = 13096.
qint64 socketBufferCost(qint64 buffered) { return buffered > 0 ? buffered + buffered / 8 + kBufferBase : 0; }

qint64 handOverCost(qint64 bytes) { return 3 * bytes + 128; }

qint64 rowCost(qint64 capacity) { return capacity + 128; }

qint64 changeCost(qint64 payload, qint64 targets) { return 4 * payload + 320 * targets + 1024; }

qint64 frameCost(qint64 capacity) { return capacity + 64; }

qint64 sendCost(qint64 capacity) { return frameCost(capacity) + capacity / 8; }

qint64 wireBytes(qint64 payload) { return payload + (payload < 126 ? 2 : payload < 65536 ? 4 : 10); }

// Returns indices into `holders`. With budget 100, incoming 10 and charges 60 (oldest) and 50, the
// total is 120; naming the first leaves 60, so the second stays.
std::vector<size_t> toClose(const std::vector<Holder>& holders, qint64 incoming, qint64 budget) {
    qint64 total = incoming;
    for (const Holder& h : holders) total += h.charge;
    if (total <= budget) return {};
    std::vector<size_t> order(holders.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (holders[a].oldestUnsent != holders[b].oldestUnsent) return holders[a].oldestUnsent < holders[b].oldestUnsent;
        return holders[a].charge > holders[b].charge;
    });
    std::vector<size_t> closed;
    for (size_t i : order) {
        if (total <= budget) break;
        // Skipped holders still count in `total`, so the result may leave it above the budget.
        if (holders[i].charge <= holders[i].fixed) continue;
        closed.push_back(i);
        total -= holders[i].charge;
    }
    return closed;
}

}  // namespace realtime_budget
