#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace domainreg {

// A class's own thread with the mutex, the wake-up and the stop flag its loop waits on, and an
// abort flag a transfer in flight polls. The owner calls stop() first in its destructor, while
// what the loop uses still exists.
struct StoppableThread {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;           // under `mutex`
    std::atomic<bool> abort{false};  // set by stop(), read without the mutex
    std::thread thread;

    ~StoppableThread() { stop(); }

    void start(std::function<void()> run) { thread = std::thread(std::move(run)); }
    bool running() const { return thread.joinable(); }

    // Sets the flags, wakes the loop and joins it; later calls do nothing more.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        abort = true;
        wake.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
    }
};

}  // namespace domainreg
