#pragma once
// What realtime sockets hold for their clients, and which of them give way when a budget shared by
// several sockets (one user's, one address's, all of them) would be passed.
//
// A socket is charged what it holds: the frames queued for it, the frames its client sent that wait
// behind a check, and the bytes in its own send buffer with what that buffer takes besides them.
// When a budget would be passed, the sockets whose oldest unsent frame has waited longest are closed
// first: a client that reads at once always has the newest unsent bytes, so it is closed for the
// others' bytes only once all of theirs are given back, however large its momentary charge.

#include <QtGlobal>

#include <limits>
#include <vector>

namespace realtime_budget {

// What a socket's send buffer takes while it holds `buffered` unsent bytes: the bytes, the buffer's
// blocks around them (measured: about an eighth more, at most a few KiB for a small frame).
qint64 socketBufferCost(qint64 buffered);

// What a queued frame of `bytes` takes: its allocation and the queue's entry.
qint64 frameCost(qint64 capacity);

// The size of a frame of `payload` bytes on the wire, with its header.
qint64 wireBytes(qint64 payload);

// "Nothing unsent": the oldest-unsent time of a socket that keeps up.
constexpr qint64 kKeepsUp = std::numeric_limits<qint64>::max();

struct Holder {
    qint64 charge = 0;
    qint64 oldestUnsent = kKeepsUp;  // when its oldest unsent frame was queued (ms)
};

// The holders to close, in order, so that `incoming` more bytes fit in `budget` beside what
// `holders` are charged: the oldest unsent first, the larger charge first among equals. Holders
// charged nothing are never named; none when everything fits already.
std::vector<size_t> toClose(const std::vector<Holder>& holders, qint64 incoming, qint64 budget);

}  // namespace realtime_budget
