// What the pipelines need to share rows between threads: the number of
// threads a run asks for, and a count of rows that one thread has finished
// and another waits for.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>

namespace vorken {

// The largest number of threads a run uses, whatever it asks for.
inline constexpr int MAXthreads = 256;

// The threads a run uses for `requested` (0: one per core).
inline int runthreads(int requested) {
    if (requested <= 0) requested = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(requested, MAXthreads);
}

// Rows [0, count) are done; the last call may say that no more will come.
// The counting thread wakes a waiting one only where asked to (advance with
// wake), so that a waiter that wants whole batches is not woken for each row.
class RowCount {
public:
    static constexpr uint32_t ended = 1u << 31;

    void advance(uint32_t count, bool wake) {
        count_.store(count, std::memory_order_release);
        if (wake) count_.notify_all();
    }
    // No row past `count` will come.
    void end(uint32_t count) {
        count_.store(count | ended, std::memory_order_release);
        count_.notify_all();
    }
    // Waits until at least `count` rows are done, or no more will come;
    // returns how many are done.
    uint32_t await(uint32_t count) const {
        uint32_t c = count_.load(std::memory_order_acquire);
        while ((c & ~ended) < count && (c & ended) == 0) {
            count_.wait(c, std::memory_order_acquire);
            c = count_.load(std::memory_order_acquire);
        }
        return c & ~ended;
    }

private:
    std::atomic<uint32_t> count_{0};
};

// A thread that runs `work` and keeps the failure it ended with, if any.
// Joined when it goes.
class Worker {
public:
    Worker() = default;
    template <typename F>
    explicit Worker(F work)
        : thread_([this, work]() mutable {
              try {
                  work();
              } catch (...) {
                  failure_ = std::current_exception();
              }
          }) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { join(); }

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // After join: the failure, or null.
    std::exception_ptr failure() const { return failure_; }

private:
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace vorken
