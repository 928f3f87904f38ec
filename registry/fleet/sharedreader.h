#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "registry/fleet/sharedstore.h"

struct redisContext;

namespace domainreg::registry {

// Reads stored answers from the shared store on the caller's own event loop: one pipelined,
// non-blocking connection whose socket the loop watches, so that a check the store answers
// never waits for another thread. Everything but the connecting happens on the loop's thread;
// a connection is made on a short-lived thread of its own (a host name may need a slow DNS
// lookup) and taken over by the loop once made.
//
// A read that fails (a time-out, a lost connection, an error) is answered Failed at once; after
// `breakerFailures` failed reads in a row the reader is left alone for `breakerPause` and
// `get` declines, so that the caller takes its other way to the store meanwhile.
class SharedReader {
public:
    enum class Outcome {
        Hit,     // a stored answer that may be used
        Miss,    // nothing usable stored
        Failed,  // the store did not answer in time, or not at all
    };
    using Done = std::function<void(Outcome, std::optional<SharedAnswer>)>;
    using LogSink = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    using Counters = SharedCounters;  // no misses counted

    // What the loop is to watch: the connection's socket, for reading, and for writing while
    // commands wait to go out. `fd` is -1 without a connection.
    struct Interest {
        int fd = -1;
        bool write = false;
        unsigned connection = 0;  // which connection: a new one may reuse the last's descriptor
    };

    SharedReader(SharedStoreConfig config, LogSink log);
    ~SharedReader();
    SharedReader(const SharedReader&) = delete;
    SharedReader& operator=(const SharedReader&) = delete;

    // Called (on the connecting thread) when a connection is ready to be taken over by the
    // loop; the loop then calls `adopt`. Set before the first `get`.
    void setWake(std::function<void()> wake) { m_wake = std::move(wake); }
    // Waits for a connection being made and lets go of the wake-up: nothing calls it afterwards.
    void stop();

    // Loop thread. Asks for the stored answer of `name`; `done` runs later on the loop's thread,
    // never inside this call.
    // False (and `done` is never called) when the reader cannot ask now: no connection yet
    // (one is then being made), or left alone after failures.
    bool get(const std::string& name, Done done);

    // Loop thread: what to watch, the socket's events, and time passing.
    Interest interest() const;
    void handle(bool readable, bool writable);
    // The time by which the oldest read must be answered; nullopt with none waiting.
    std::optional<Clock::time_point> deadline() const;
    // Fails the reads waiting when the oldest is past its time.
    void expire(Clock::time_point now);
    // Takes over a connection made since; cheap when there is none.
    void adopt();

    Counters counters() const;

private:
    struct Pending {
        Clock::time_point deadline;
        Done done;
    };
    struct ContextFree {
        void operator()(redisContext* context) const;
    };
    using Context = std::unique_ptr<redisContext, ContextFree>;

    void connect();
    void fail(const std::string& why);
    // Writes what it can of the commands waiting; the error, if any.
    std::string flush();
    void succeeded();

    const SharedStoreConfig m_config;
    std::function<void()> m_wake;

    // Loop thread only.
    Context m_context;
    std::deque<Pending> m_pending;
    bool m_writing = false;   // commands wait to go out
    std::string m_brokenWhy;  // a write failed: the reads waiting fail at the next expire()
    unsigned m_connections = 0;
    StoreBreaker m_breaker;

    // The connecting thread's result, for the loop to take.
    std::mutex m_madeMutex;
    Context m_made;
    std::string m_madeError;
    bool m_madeDone = false;
    std::atomic<bool> m_connecting{false};
    std::thread m_connector;
};

}  // namespace domainreg::registry
