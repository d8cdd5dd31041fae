#pragma once
// The hand-over of a queue that one pool thread works in batches: requests are appended under a
// mutex, and the thread takes up to `most` of them at a time until the queue is empty.

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

// Takes the next batch of up to `most` requests off `queue`; none when it is empty, in which case
// `running` is cleared in the same hold of the mutex, so the next request starts the thread again.
template <typename Request>
std::shared_ptr<std::vector<Request>> takeBatch(std::mutex& mutex, std::vector<Request>& queue, bool& running, size_t most) {
    std::lock_guard lock(mutex);
    if (queue.empty()) {
        running = false;
        return nullptr;
    }
    const auto n = std::ptrdiff_t(std::min(queue.size(), most));
    auto batch = std::make_shared<std::vector<Request>>(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.begin() + n));
    queue.erase(queue.begin(), queue.begin() + n);
    return batch;
}
