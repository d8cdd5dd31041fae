#include "platform/request_lane.h"

#include <algorithm>

void RequestLane::State::release() {
    // The slot passes straight to the first waiter, so a newcomer cannot take it in between.
    while (!waiters.empty()) {
        const auto next = waiters.front();
        waiters.pop_front();
        if (next->resolve(true)) return;
    }
    --inUse;
}

void RequestLane::Permit::reset() {
    if (const auto state = std::exchange(m_state, nullptr)) state->release();
}

RequestLane::RequestLane(int capacity) { m_state->capacity = std::max(1, capacity); }

RequestLane::~RequestLane() {
    // Waiters go on without a slot rather than hang; their permits count for nothing.
    auto waiters = std::exchange(m_state->waiters, {});
    for (const auto& waiter : waiters) waiter->resolve(false);
}

QCoro::Task<RequestLane::Permit> RequestLane::acquire() {
    const auto state = m_state;
    if (state->inUse < state->capacity) {
        ++state->inUse;
        state->peak = std::max(state->peak, state->inUse);
        co_return Permit(state);
    }
    auto waiter = std::make_shared<Promise<bool>>();
    state->waiters.push_back(waiter);
    const bool granted = co_await waiter->future();
    if (!granted) co_return Permit();
    state->peak = std::max(state->peak, state->inUse);
    co_return Permit(state);
}
