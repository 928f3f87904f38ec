#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace domainreg::registry {

// What a thread that fetches in the background uses: bounded bodies and a stop that also ends
// a transfer in flight.

// A libcurl transfer's body kept in a string up to `limit` bytes; one byte more ends the
// transfer with `tooLarge` set.
struct BoundedBody {
    std::string* body;
    std::size_t limit;
    bool tooLarge = false;

    // CURLOPT_WRITEFUNCTION, with this as CURLOPT_WRITEDATA.
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* sink = static_cast<BoundedBody*>(user);
        const std::size_t bytes = size * count;
        if (sink->body->size() + bytes > sink->limit) {
            sink->tooLarge = true;
            return 0;
        }
        sink->body->append(data, bytes);
        return bytes;
    }
};

// CURLOPT_XFERINFOFUNCTION that ends the transfer once the std::atomic<bool> given as
// CURLOPT_XFERINFODATA is set (a thread stopping).
inline int abortWhenSet(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Stops a worker thread: sets `stopping` (under `mutex`, for its waits) and `abort` (for its
// transfer in flight, through abortWhenSet), wakes it and joins it.
inline void stopWorker(std::mutex& mutex, bool& stopping, std::atomic<bool>& abort,
                       std::condition_variable& wake, std::thread& thread) {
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

}  // namespace domainreg::registry
