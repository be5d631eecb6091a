// What the pipelines need to share work between threads: the number of
// threads a run asks for, a count of rows that one thread has finished and
// another waits for, stages that take items in order, the threads
// themselves and the first failure of a run.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include "common/dispatch.hpp"

namespace vorken {

// The largest number of threads a run uses, whatever it asks for.
inline constexpr int MAXthreads = 256;

// The processors this process may run on, at least 1: on Linux its
// affinity mask (as taskset or a container sets it), elsewhere those of the
// machine. A WebAssembly build without threads has the one (and, knowing
// that, the compiler leaves the threaded runs out of the module).
inline int usablecores() {
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
    return 1;
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The threads a run uses for `requested` (0: one per core): no more than
// the cores it may run on, since more only cut the image into more and
// smaller bands and contend for the same cores.
inline int runthreads(int requested) {
    const int cores = std::min(usablecores(), MAXthreads);
    return requested <= 0 ? cores : std::min(requested, cores);
}

// Rows [0, count) are done; the last call may say that no more will come.
// The counting thread wakes a waiting one only where asked to (advance with
// wake), so that a waiter that wants whole batches is not woken for each row.
// A waiter first spins for a short while, then sleeps on a condition
// variable; the counting thread takes its lock only when a waiter has said it
// sleeps (the count and the sleepers are each written before the other is
// read, so that one of the two threads always sees the other).
//
// The spin is there because the stages hand work on every few tens of
// microseconds: a waiter that slept at once would make each hand-over a
// wake-up of every sleeper under the lock, and the stage after it would wait
// for that while the other workers stood idle.
class RowCount {
public:
    static constexpr uint32_t ended = 1u << 31;

    void advance(uint32_t count, bool wake) {
        count_.store(count);
        if (wake) wakeall();
    }
    // One more row done.
    void bump() {
        count_.fetch_add(1);
        wakeall();
    }
    // No row past `count` will come.
    void end(uint32_t count) {
        count_.store(count | ended);
        wakeall();
    }
    // Rows done so far.
    uint32_t count() const { return count_.load(std::memory_order_acquire) & ~ended; }
    // Waits until at least `count` rows are done, or no more will come;
    // returns how many are done.
    uint32_t await(uint32_t count) const {
        uint32_t c = count_.load(std::memory_order_acquire);
        if (!reached(c, count)) {
            const auto until = std::chrono::steady_clock::now() + spintime;
            for (uint32_t spin = 1; !reached(c, count); ++spin) {
                if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
                relax();
                c = count_.load(std::memory_order_acquire);
            }
        }
        if (!reached(c, count)) {
            std::unique_lock<std::mutex> lock(mutex_);
            sleepers_.fetch_add(1);
            while (!reached(c = count_.load(), count)) woken_.wait(lock);
            sleepers_.fetch_sub(1);
        }
        return c & ~ended;
    }

private:
    static constexpr std::chrono::microseconds spintime{50};
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    static bool reached(uint32_t c, uint32_t count) { return (c & ~ended) >= count || (c & ended) != 0; }
    void wakeall() {
        if (sleepers_.load() == 0) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        woken_.notify_all();
    }

    std::atomic<uint32_t> count_{0};
    mutable std::atomic<uint32_t> sleepers_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable woken_;
};

// A stage that takes items 0, 1, 2, ... strictly in order, each once it is
// ready, on whichever thread comes by: a thread that makes an item ready
// offers the stage, and runs it for every item that is ready from the next
// one on, unless another thread is running it, which then takes the item up
// before it lets go. No item waits for a sleeping thread to wake.
class OrderedStage {
public:
    // Each item through the stage is counted in `progress` too, and its
    // waiters woken.
    explicit OrderedStage(RowCount& progress) : progress_(progress) {}

    // ready(i): item i may go (false past the last); run(i) must not throw.
    template <typename Ready, typename Run>
    void offer(Ready ready, Run& run) {
        for (;;) {
            uint32_t c = next_.load();
            if ((c & held) != 0 || !ready(c)) return;  // the holder looks again before it lets go
            if (!next_.compare_exchange_weak(c, c | held)) continue;
            for (; ready(c); ++c) {
                run(c);
                done.advance(c + 1, false);
                progress_.bump();
            }
            next_.store(c);  // then looks again: an item made ready meanwhile was not taken up
        }
    }
    // Items that have been through the stage.
    RowCount done;

private:
    static constexpr uint32_t held = 1u << 31;
    RowCount& progress_;
    std::atomic<uint32_t> next_{0};  // the next item, and whether a thread holds the stage
};

// A thread that runs `work` and keeps the failure it ended with, if any.
// Joined when it goes. It runs the copy of the row loops (common/dispatch.hpp)
// of the thread that made it.
//
// A POSIX thread of its own rather than a std::thread: a std::thread frees
// its start record on the new thread as it ends, and glibc sets up a malloc
// arena for a thread at its first malloc or free (a large mapping, under
// the process's memory-map lock), so that the workers' arenas would be set
// up together at the end of a run, before the last join. Nothing is
// allocated or freed on the new thread to start or end it.
class Worker {
public:
    template <typename F>
    explicit Worker(F work) : work_(std::move(work)), copy_(rowloopsinuse()) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, stacksize);
        const int failed = pthread_create(&thread_, &attributes, &Worker::start, this);
        pthread_attr_destroy(&attributes);
        if (failed != 0) throw std::system_error(failed, std::generic_category(), "thread");
        joinable_ = true;
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { join(); }

    void join() {
        if (joinable_) pthread_join(thread_, nullptr);
        joinable_ = false;
    }
    // After join: the failure, or null.
    std::exception_ptr failure() const { return failure_; }

private:
    static void* start(void* self) {
        auto* worker = static_cast<Worker*>(self);
        const RowLoopsOverride copy(worker->copy_);
        try {
            worker->work_();
        } catch (...) {
            worker->failure_ = std::current_exception();
        }
        return nullptr;
    }

    // Enough for the workers, and small enough that glibc keeps the stacks
    // of a run's threads for reuse (40 MB in all) instead of unmapping each
    // at its join.
    static constexpr std::size_t stacksize = std::size_t{2} << 20;

    std::function<void()> work_;
    RowLoops copy_;
    std::exception_ptr failure_;
    pthread_t thread_{};
    bool joinable_ = false;
};

// Lets threads set to work together, once the last of them is created. A
// thread that set to work at once could run on the processor of the thread
// creating the others, which then waited for the scheduler to move one of
// them before it created the next. A thread that waits here sleeps at once
// and hands the processor back. Opens when it goes, at the latest, so that no thread is
// left waiting on a run that failed.
class StartGate {
public:
    StartGate() = default;
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    ~StartGate() { open(); }

    void wait() const { open_.wait(false); }
    void open() {
        open_.store(true);
        open_.notify_all();
    }

private:
    std::atomic<bool> open_{false};
};

// Starts `count` workers that run `work` (which outlives them) in the copy
// of the row loops in use, once `gate` opens; fewer where the system has no
// more threads to give, and the run goes on with those it has.
template <typename F>
std::vector<std::unique_ptr<Worker>> startworkers(uint32_t count, F& work, const StartGate& gate) {
    std::vector<std::unique_ptr<Worker>> workers;
    try {
        workers.reserve(count);
        for (uint32_t w = 0; w < count; ++w)
            workers.push_back(std::make_unique<Worker>([&work, &gate] {
                gate.wait();
                runincopy(work);
            }));
    } catch (const std::system_error&) {
    }
    return workers;
}

// The first failure of a run, by row.
class FirstFailure {
public:
    explicit FirstFailure(uint32_t rows) : limit_(rows) {}
    // Rows from here on are not coded or written.
    uint32_t limit() const { return limit_.load(std::memory_order_acquire); }
    void record(uint32_t row, std::exception_ptr failure) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (row < limit_.load(std::memory_order_relaxed)) {
            limit_.store(row, std::memory_order_release);
            failure_ = failure;
        }
    }
    // Runs f and records its failure, if any, at `row`.
    template <typename F>
    bool guard(uint32_t row, F f) {
        try {
            f();
            return true;
        } catch (...) {
            record(row, std::current_exception());
            return false;
        }
    }
    void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::atomic<uint32_t> limit_;
    std::mutex mutex_;
    std::exception_ptr failure_;
};

}  // namespace vorken
