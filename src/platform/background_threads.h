#pragma once
// Threads that work for the window in the background (writing a document, opening it and drawing
// its pages) leave the UI thread a core of its own: a pool of at most one thread fewer than the
// cores the process may run on (at least one), and every such thread at a lower priority than the
// UI thread, so a busy machine takes its time from them first.

#include <QtConcurrent/QtConcurrentRun>

#include <utility>

class QThreadPool;

namespace background_threads {

// How much nicer than the process's a background thread runs: enough that the UI thread gets
// about two and a half times its share of a core, little enough that a machine busy with other
// programs still leaves the work its turn.
inline constexpr int kNiceAbove = 4;

// The cores this process may run on (its affinity), at least 1.
int usableCores();
// usableCores() - 1, at least 1.
int workerCount(int cores);
// Lowers the calling thread's priority by kNiceAbove; the calling thread only, once.
void lowerCurrentThread();
// The pool of workerCount(usableCores()) threads (as the process starts) that runs the work below.
QThreadPool* pool();

// Runs `work` on the pool at the lowered priority.
template <typename Work>
auto run(Work work) {
    return QtConcurrent::run(pool(), [work = std::move(work)]() mutable {
        lowerCurrentThread();
        return work();
    });
}

}  // namespace background_threads
