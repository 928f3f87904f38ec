#include "service/frontloop.h"

#include <microhttpd.h>

#include <algorithm>
#include <future>

#include "service/bulkstream.h"

namespace domainreg::service {

namespace {
// The front whose loop runs on this thread, if any.
thread_local const FrontLoop* tLoopOf = nullptr;
// The longest the loop sleeps without looking at the time.
constexpr long long kLongestWaitMs = 60000;
// Runs of libmicrohttpd with work at hand before the loop looks at its other descriptors.
constexpr int kMoreRuns = 4;
}  // namespace

void FrontLoop::serve() {
    tLoopOf = this;
    Event events[16];
    while (!m_stop.load(std::memory_order_acquire)) {
        runPosted();
        long long timeout = -1;
        MHD_UNSIGNED_LONG_LONG daemonWait = 0;
        if (MHD_get_timeout(m_daemon, &daemonWait) == MHD_YES) {
            timeout = static_cast<long long>(
                std::min<MHD_UNSIGNED_LONG_LONG>(daemonWait, kLongestWaitMs));
        }
        for (Timer& timer : m_timers) {
            timer.next = timer.due();
            if (const auto& due = timer.next) {
                const long long left = std::clamp<long long>(
                    std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count(), 0,
                    kLongestWaitMs);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        }
        const int ready =
            m_poller.wait(events, static_cast<int>(std::size(events)), static_cast<int>(timeout));
        for (int i = 0; i < ready; ++i) {
            const auto found = m_handlers.find(events[i].fd);
            if (found != m_handlers.end() && found->second) {
                const Handler handler = found->second;  // it may unwatch its descriptor
                handler(events[i]);
            }
        }
        const auto now = Clock::now();
        for (const Timer& timer : m_timers) {
            if (timer.next && *timer.next <= now) {
                timer.fire(now);  // each checks again what is due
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

bool FrontLoop::onLoop() const {
    return tLoopOf == this;
}

bool FrontLoop::watch(int fd, Watch what, Handler handler) {
    bool watched = false;
    switch (what) {
        case Watch::Read:
            watched = m_poller.watch(fd, false);
            break;
        case Watch::ReadWrite:
            watched = m_poller.watch(fd, true);
            break;
        case Watch::Peek:
            watched = m_poller.watchEdge(fd);
            break;
        case Watch::HangUp:
            watched = m_poller.watchHangUp(fd);
            break;
    }
    if (watched) {
        m_handlers[fd] = std::move(handler);
    }
    return watched;
}

void FrontLoop::unwatch(int fd) {
    if (m_handlers.erase(fd) != 0) {
        m_poller.unwatch(fd);  // gone already when its socket was closed
    }
}

void FrontLoop::addTimer(std::function<std::optional<Clock::time_point>()> due,
                         std::function<void(Clock::time_point)> fire) {
    m_timers.push_back({std::move(due), std::move(fire), std::nullopt});
}

void FrontLoop::every(std::chrono::milliseconds period,
                      std::function<void(Clock::time_point)> job) {
    auto next = std::make_shared<Clock::time_point>(Clock::now() + period);
    addTimer([next] { return std::optional(*next); },
             [next, period, job = std::move(job)](Clock::time_point now) {
                 job(now);
                 *next = now + period;
             });
}

void FrontLoop::watchReader() {
    const registry::SharedReader::Interest want = m_reader->interest();
    registry::SharedReader::Interest& watched = m_readerWatched;
    if (want.fd == watched.fd && want.connection == watched.connection &&
        want.write == watched.write) {
        return;
    }
    if (watched.fd >= 0 && (want.fd != watched.fd || want.connection != watched.connection)) {
        unwatch(watched.fd);
    }
    registry::SharedReader* reader = m_reader;
    if (want.fd >= 0 &&
        !watch(want.fd, want.write ? Watch::ReadWrite : Watch::Read,
               [reader](const Event& event) { reader->handle(event.readable, event.writable); })) {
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
    const int fd = stream->fd;
    watch(fd, Watch::HangUp,
          [this, fd, weak = std::weak_ptr<BulkStream>(stream)](const Event& event) {
              if (!event.hungUp) {
                  return;
              }
              unwatch(fd);  // told once: the connection ends now
              if (const std::shared_ptr<BulkStream> gone = weak.lock()) {
                  gone->leave();
              }
          });
}

void FrontLoop::forgetStream(int fd) {
    unwatch(fd);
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

void FrontLoop::runOnLoopAndWait(const std::function<void()>& job) {
    if (onLoop() || !running()) {
        job();
        return;
    }
    std::promise<void> done;
    runOnLoop([&job, &done] {
        job();
        done.set_value();
    });
    done.get_future().wait();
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

bool FrontLoop::start(MHD_Daemon* daemon, std::string* error) {
    m_daemon = daemon;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const int daemonFd = info ? info->epoll_fd : -1;
    // libmicrohttpd's set needs no handler: the daemon runs at every turn of the loop.
    if (!m_poller.ok() || daemonFd < 0 || !watch(daemonFd, Watch::Read, Handler{})) {
        *error = "the HTTP server's events cannot be watched";
        return false;
    }
    if (registry::SharedReader* reader = m_reader) {
        reader->setWake([this] { m_poller.wake(); });
        // Before each wait the reader takes the lookups handed to it and says what to watch.
        addTimer(
            [this, reader] {
                reader->adopt();
                watchReader();
                return reader->deadline();
            },
            [reader](Clock::time_point now) { reader->expire(now); });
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
