#include "service/frontloop.h"

#include <microhttpd.h>

#include <algorithm>

#include "service/bulkstream.h"

namespace domainreg::service {

namespace {
using Clock = std::chrono::steady_clock;
// The front whose loop runs on this thread, if any.
thread_local const FrontLoop* tLoopOf = nullptr;
// The longest the loop sleeps without looking at the time.
constexpr long long kLongestWaitMs = 60000;
// Runs of libmicrohttpd with work at hand before the loop looks at its other descriptors.
constexpr int kMoreRuns = 4;
}  // namespace

void FrontLoop::serve() {
    tLoopOf = this;
    registry::SharedReader* reader = m_reader;
    platform::Poller::Event events[16];
    auto nextTick = Clock::now() + m_period;
    while (!m_stop.load(std::memory_order_acquire)) {
        runPosted();
        long long timeout = -1;
        MHD_UNSIGNED_LONG_LONG daemonWait = 0;
        if (MHD_get_timeout(m_daemon, &daemonWait) == MHD_YES) {
            timeout = static_cast<long long>(
                std::min<MHD_UNSIGNED_LONG_LONG>(daemonWait, kLongestWaitMs));
        }
        if (reader) {
            reader->adopt();
            watchReader();
            if (const auto due = reader->deadline()) {
                const long long left = std::clamp<long long>(
                    std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count(), 0,
                    kLongestWaitMs);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        }
        if (m_periodic) {
            const long long left = std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now()).count(), 0,
                kLongestWaitMs);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        const int ready =
            m_poller.wait(events, static_cast<int>(std::size(events)), static_cast<int>(timeout));
        for (int i = 0; i < ready; ++i) {
            if (events[i].hungUp && m_streamSockets.contains(events[i].fd)) {
                streamHungUp(events[i].fd);
            }
        }
        if (reader) {
            for (int i = 0; i < ready; ++i) {
                if (events[i].fd == m_readerWatched.fd) {
                    reader->handle(events[i].readable, events[i].writable);
                }
            }
            reader->expire(Clock::now());
        }
        if (m_periodic) {
            if (const auto now = Clock::now(); now >= nextTick) {
                m_periodic(now);
                nextTick = now + m_period;
            }
        }
        // Also runs the connections the reader's answers (or a heartbeat) just resumed. A resumed
        // connection has a few steps more to take at once; they are taken here rather than after
        // another look at the other descriptors, within a bound.
        MHD_run(m_daemon);
        for (int more = 0; more < kMoreRuns; ++more) {
            MHD_UNSIGNED_LONG_LONG next = 0;
            if (MHD_get_timeout(m_daemon, &next) != MHD_YES || next != 0) {
                break;
            }
            MHD_run(m_daemon);
        }
    }
    tLoopOf = nullptr;
}

void FrontLoop::watchReader() {
    const registry::SharedReader::Interest want = m_reader->interest();
    registry::SharedReader::Interest& watched = m_readerWatched;
    if (want.fd == watched.fd && want.connection == watched.connection &&
        want.write == watched.write) {
        return;
    }
    if (watched.fd >= 0 && (want.fd != watched.fd || want.connection != watched.connection)) {
        m_poller.unwatch(watched.fd);  // gone already when its socket was closed
    }
    if (want.fd >= 0 && !m_poller.watch(want.fd, want.write)) {
        watched = {};
        return;
    }
    watched = want;
}

void FrontLoop::watchStream(const std::shared_ptr<BulkStream>& stream) {
    if (!stream || stream->fd < 0) {
        return;
    }
    if (platform::peerClosed(stream->fd)) {
        stream->leave();  // gone while its body was read
        return;
    }
    if (m_poller.watchHangUp(stream->fd)) {
        m_streamSockets[stream->fd] = stream;
    }
}

void FrontLoop::forgetStream(int fd) {
    if (m_streamSockets.erase(fd) != 0) {
        m_poller.unwatch(fd);
    }
}

void FrontLoop::streamHungUp(int fd) {
    const auto found = m_streamSockets.find(fd);
    const std::shared_ptr<BulkStream> stream = found->second.lock();
    m_streamSockets.erase(found);
    m_poller.unwatch(fd);  // told once: the connection ends now
    if (stream) {
        stream->leave();
    }
}

void FrontLoop::runOnLoop(std::function<void()> job) {
    {
        std::lock_guard lock(m_postedMutex);
        m_posted.push_back(std::move(job));
    }
    m_poller.wake();
}

void FrontLoop::runPosted() {
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(m_postedMutex);
        jobs.swap(m_posted);
    }
    for (auto& job : jobs) {
        job();
    }
}

void FrontLoop::resume(MHD_Connection* connection) {
    MHD_resume_connection(connection);
    if (tLoopOf != this) {
        m_poller.wake();  // libmicrohttpd wakes no loop of ours by itself
    }
}

FrontLoop::~FrontLoop() {
    stop();
}

void FrontLoop::every(std::chrono::milliseconds period,
                      std::function<void(std::chrono::steady_clock::time_point)> job) {
    m_period = period;
    m_periodic = std::move(job);
}

bool FrontLoop::start(MHD_Daemon* daemon, std::string* error) {
    m_daemon = daemon;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    m_daemonFd = info ? info->epoll_fd : -1;
    if (!m_poller.ok() || m_daemonFd < 0 || !m_poller.watch(m_daemonFd, false)) {
        *error = "the HTTP server's events cannot be watched";
        return false;
    }
    if (m_reader) {
        m_reader->setWake([this] { m_poller.wake(); });
    }
    m_thread = std::thread([this] { serve(); });
    return true;
}

void FrontLoop::stop() {
    if (m_thread.joinable()) {
        m_stop.store(true, std::memory_order_release);
        m_poller.wake();
        m_thread.join();
    }
}

}  // namespace domainreg::service
