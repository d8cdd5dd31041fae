#pragma once
// A bound on how many requests of one kind are under way at once. Work that can wait (the
// pictures of tiles as they appear) takes a permit before each request, so it never holds every
// connection a client has to its server: the rest stay free for pages and the user's own actions,
// and a request waiting here has not started its time limits yet. Permits are handed out in the
// order they were asked for; all on one thread's event loop.

#include "platform/async.h"

#include <QCoro/QCoroTask>

#include <deque>
#include <memory>

class RequestLane {
    struct State {
        int capacity = 1;
        int inUse = 0;
        int peak = 0;
        std::deque<std::shared_ptr<Promise<bool>>> waiters;
        void release();
    };

public:
    // Held while one request runs; the slot goes to the next waiter when it is destroyed.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                reset();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { reset(); }
        void reset();

    private:
        std::shared_ptr<State> m_state;
    };

    explicit RequestLane(int capacity);
    ~RequestLane();
    RequestLane(const RequestLane&) = delete;
    RequestLane& operator=(const RequestLane&) = delete;

    // A permit at once while fewer than `capacity` are held, else when one is given back.
    QCoro::Task<Permit> acquire();

    int capacity() const { return m_state->capacity; }
    int inUse() const { return m_state->inUse; }
    int waiting() const { return int(m_state->waiters.size()); }
    // The most permits held at once since the lane was made.
    int peakInUse() const { return m_state->peak; }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
