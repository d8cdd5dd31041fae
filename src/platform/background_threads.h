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

// The cores the calling thread may run on (its affinity), at least 1.
int usableCores();
// usableCores() - 1, at least 1.
int workerCount(int cores);
// Lowers the calling thread: kNiceAbove nicer than the process's main thread, however nice the
// thread already was (a thread started from a lowered one starts lowered), and on Linux in the
// batch class, so it never preempts the UI thread when it wakes. The calling thread only, once;
// never the process's main (UI) thread.
void lowerCurrentThread();
// The pool that runs the work below; before each run its size is set to
// workerCount(usableCores()), so a process held to fewer cores gets fewer workers.
QThreadPool* pool();
// The pool for work the learner waits to see (a page in sight drawn): as many threads, at the
// window's priority, so a busy machine does not make each such wait several times longer.
QThreadPool* sightPool();

// Runs `work` on the pool at the lowered priority.
template <typename Work>
auto run(Work work) {
    QThreadPool* const workers = pool();
    return QtConcurrent::run(workers, [work = std::move(work)]() mutable {
        lowerCurrentThread();
        return work();
    });
}

// Runs `work`, which the learner waits to see, on sightPool().
template <typename Work>
auto runInSight(Work work) {
    return QtConcurrent::run(sightPool(), std::move(work));
}

// Lets `value` go on the pool: freeing a large value (a whole document's bytes, a deck of
// 100,000 cards) takes the UI thread tens of milliseconds.
template <typename Value>
void release(Value value) {
    run([value = std::move(value)]() mutable {
        const Value gone = std::move(value);
    });
}

}  // namespace background_threads
