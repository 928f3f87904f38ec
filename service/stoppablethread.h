#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace domainreg::service {

// A class's own thread with the mutex, the wake-up and the stop flag its loop waits on. The
// owner calls stop() first in its destructor, while what the loop uses still exists.
struct StoppableThread {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;  // under `mutex`
    std::thread thread;

    ~StoppableThread() { stop(); }

    void start(std::function<void()> run) { thread = std::thread(std::move(run)); }

    void stop() {
        if (!thread.joinable()) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
};

}  // namespace domainreg::service
