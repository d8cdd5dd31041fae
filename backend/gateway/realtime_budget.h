#pragma once
// What realtime sockets hold for their clients, and which of them give way when a budget shared by
// several sockets (one user's, one address's, all of them) would be passed.
//
// A socket is charged what it holds: its own objects and those of its channels (a fixed charge
// each), the frames queued for it, the frames its client sent that wait behind a check, the bytes
// in its own send buffer with what that buffer takes besides them, and the copies a frame passes
// through while it is handed to that buffer (charged before they are made, given back once they
// are freed). Rows being delivered are charged to the budget of all sockets while they are held.
// When a budget would be passed, the sockets whose oldest unsent frame has waited longest are closed
// first: a client that reads at once always has the newest unsent bytes, so it is closed for the
// others' bytes only once all of theirs are given back, however large its momentary charge. A
// socket that holds nothing beyond its fixed charge is never closed to make room.

#include <QtGlobal>

#include <limits>
#include <vector>

namespace realtime_budget {

// What an open socket's objects take (its WebSocket, TCP socket, their buffers and its session;
// measured: about 60 KiB), and what a joined channel's take (its identity, bindings and counts;
// measured: about 4 KiB). Charged for as long as they live.
constexpr qint64 kSocketCost = 64 * 1024;
constexpr qint64 kChannelCost = 4 * 1024;

// What handing a frame of `bytes` to its socket takes while it is handed: the frame as text
// (two bytes a character) and that text encoded again for the wire.
qint64 handOverCost(qint64 bytes);

// What a row read for delivery takes while its batch is held: its JSON and the entry naming it.
qint64 rowCost(qint64 capacity);

// What a matched change takes until it is delivered: its notification of `payload` bytes, parsed,
// and an entry for each of the `targets` channels it goes to (about 300 bytes each).
qint64 changeCost(qint64 payload, qint64 targets);

// What a socket's send buffer takes while it holds `buffered` unsent bytes: the bytes, the buffer's
// blocks around them (measured: about an eighth more, at most a few KiB for a small frame).
qint64 socketBufferCost(qint64 buffered);

// What a frame of `capacity` bytes waiting in a queue takes: its allocation and the queue's entry.
qint64 frameCost(qint64 capacity);

// What a frame of `capacity` bytes queued for sending takes: as above, and the free pieces such
// frames leave in the heap among smaller allocations, whose pages stay the process's until they
// are used again (measured: the heap's resident free pages come to about an eighth of the frames
// queued while sockets that do not read fill their budget).
qint64 sendCost(qint64 capacity);

// The size of a frame of `payload` bytes on the wire, with its header.
qint64 wireBytes(qint64 payload);

// "Nothing unsent": the oldest-unsent time of a socket that keeps up.
constexpr qint64 kKeepsUp = std::numeric_limits<qint64>::max();

struct Holder {
    qint64 charge = 0;
    qint64 oldestUnsent = kKeepsUp;  // when its oldest unsent frame was queued (ms)
    qint64 fixed = 0;  // the part of `charge` its objects take; a holder with no more is never named
};

// The holders to close, in order, so that `incoming` more bytes fit in `budget` beside what
// `holders` are charged: the oldest unsent first, the larger charge first among equals. Holders
// charged nothing beyond their fixed charge are never named; none when everything fits already.
std::vector<size_t> toClose(const std::vector<Holder>& holders, qint64 incoming, qint64 budget);

}  // namespace realtime_budget
