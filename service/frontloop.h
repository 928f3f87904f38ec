#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

// The front's thread: an epoll loop (platform::Poller) around libmicrohttpd's epoll set, which
// also watches the shared-cache reader's connection and the sockets of open bulk streams, and
// runs work other threads hand it.
class FrontLoop {
public:
    explicit FrontLoop(registry::SharedReader* reader) : m_reader(reader) {}
    ~FrontLoop();
    FrontLoop(const FrontLoop&) = delete;
    FrontLoop& operator=(const FrontLoop&) = delete;

    // Runs `daemon` (started with MHD_USE_EPOLL and no thread of its own) on a thread of its
    // own from now on.
    bool start(MHD_Daemon* daemon, std::string* error);
    void stop();
    bool running() const { return m_thread.joinable(); }

    // Before start: runs `job` on the loop's thread every `period`, give or take its wake-ups.
    void every(std::chrono::milliseconds period,
               std::function<void(std::chrono::steady_clock::time_point)> job);

    // Runs `job` on the loop's thread (any thread).
    void runOnLoop(std::function<void()> job);
    // Runs the jobs handed over; the loop's thread, or once it has stopped.
    void runPosted();
    // Resumes a parked connection from any thread.
    void resume(MHD_Connection* connection);

    // A bulk stream's socket, watched while the stream is open for its client's going away,
    // which cancels its names at once however long they wait. Loop thread only.
    void watchStream(const std::shared_ptr<BulkStream>& stream);
    void forgetStream(int fd);

private:
    void serve();
    // Watches the shared-cache reader's socket as it currently asks.
    void watchReader();
    void streamHungUp(int fd);

    registry::SharedReader* m_reader;
    std::chrono::milliseconds m_period{0};
    std::function<void(std::chrono::steady_clock::time_point)> m_periodic;
    MHD_Daemon* m_daemon = nullptr;
    platform::Poller m_poller;
    std::atomic<bool> m_stop{false};
    std::mutex m_postedMutex;
    std::vector<std::function<void()>> m_posted;
    int m_daemonFd = -1;                               // libmicrohttpd's epoll set
    registry::SharedReader::Interest m_readerWatched;  // what the poller watches of the reader
    std::unordered_map<int, std::weak_ptr<BulkStream>> m_streamSockets;
    std::thread m_thread;
};

}  // namespace domainreg::service
