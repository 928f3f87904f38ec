#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "registry/fleet/sharedreader.h"
#include "service/platform.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace domainreg::service {

struct BulkStream;

// The front's thread: one epoll loop (platform::Poller) around libmicrohttpd's epoll set. Every
// other descriptor the front has (the listening socket and the PROXY headers awaited when it
// accepts itself, the shared-cache reader's connection, the sockets of open bulk streams) is
// watched through watch() with a handler, and every time-out through addTimer(); the loop also
// runs work other threads hand it.
class FrontLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Event = platform::Poller::Event;
    using Handler = std::function<void(const Event&)>;

    enum class Watch {
        Read,       // bytes to read (and errors or hang-up, for the reader to see)
        ReadWrite,  // the same, and room to write
        Peek,       // bytes and hang-up, told again only when more come (a reader that peeks)
        HangUp,     // only the peer's going away
    };

    explicit FrontLoop(registry::SharedReader* reader) : m_reader(reader) {}
    ~FrontLoop();
    FrontLoop(const FrontLoop&) = delete;
    FrontLoop& operator=(const FrontLoop&) = delete;

    // Runs `daemon` (started with MHD_USE_EPOLL and no thread of its own) on a thread of its
    // own from now on.
    bool start(MHD_Daemon* daemon, std::string* error);
    void stop();
    bool running() const { return m_thread.joinable(); }
    // Whether the calling thread is the loop's.
    bool onLoop() const;

    // The loop's thread, or before start: calls `handler` on the loop's thread for each event
    // of `fd`, until unwatch(fd). Watching a descriptor again replaces what was watched.
    bool watch(int fd, Watch what, Handler handler);
    void unwatch(int fd);

    // The loop's thread, or before start: before each wait the loop asks `due` when it next
    // has work (nullopt: none) and, after the wait, calls `fire(now)` when that time has come.
    void addTimer(std::function<std::optional<Clock::time_point>()> due,
                  std::function<void(Clock::time_point)> fire);
    // Before start: runs `job` on the loop's thread every `period`, give or take its wake-ups.
    void every(std::chrono::milliseconds period, std::function<void(Clock::time_point)> job);

    // Runs `job` on the loop's thread (any thread).
    void runOnLoop(std::function<void()> job);
    // Runs `job` on the loop's thread and waits for it; at once on the loop's thread or when
    // the loop does not run.
    void runOnLoopAndWait(const std::function<void()>& job);
    // Runs the jobs handed over; the loop's thread, or once it has stopped.
    void runPosted();
    // Resumes a parked connection from any thread.
    void resume(MHD_Connection* connection);

    // A bulk stream's socket, watched while the stream is open for its client's going away,
    // which cancels its names at once however long they wait. Loop thread only.
    void watchStream(const std::shared_ptr<BulkStream>& stream);
    void forgetStream(int fd);

private:
    struct Timer {
        std::function<std::optional<Clock::time_point>()> due;
        std::function<void(Clock::time_point)> fire;
        std::optional<Clock::time_point> next;  // what `due` said before this turn's wait
    };

    void serve();
    // Watches the shared-cache reader's socket as it currently asks.
    void watchReader();

    registry::SharedReader* m_reader;
    MHD_Daemon* m_daemon = nullptr;
    platform::Poller m_poller;
    std::atomic<bool> m_stop{false};
    std::mutex m_postedMutex;
    std::vector<std::function<void()>> m_posted;
    std::unordered_map<int, Handler> m_handlers;  // what each watched descriptor's events do
    std::vector<Timer> m_timers;
    registry::SharedReader::Interest m_readerWatched;  // what the poller watches of the reader
    std::thread m_thread;
};

}  // namespace domainreg::service
