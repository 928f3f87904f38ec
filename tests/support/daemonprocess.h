#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// The check service run as a real process. Its stdout and stderr are read by a thread into one
// list of lines, in the order they came. The constructor returns once the process has said on
// stderr "domainreg-checkd: listening on 127.0.0.1:PORT"; without "--listen" among the
// arguments, "--listen 127.0.0.1:0" is added, and likewise "--iana-whois ''",
// "--rdap-bootstrap-refresh 0" and "--state-dir ''" (nothing asked of IANA, nothing kept). The
// process runs in its own process group and is killed if the thread that started it ends (so start
// it from the test's own thread); the destructor stops it.
class DaemonProcess {
public:
    static constexpr std::chrono::milliseconds kStartLimit{10000};

    // Throws std::runtime_error, with the output so far, when the program cannot be started or
    // does not report its port within `startLimit`.
    DaemonProcess(std::string executable, std::vector<std::string> arguments,
                  std::chrono::milliseconds startLimit = kStartLimit);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    pid_t pid() const { return m_pid; }

    std::vector<std::string> logLines() const;
    // True once a line holding `substring` has come (earlier lines count), false after `limit`.
    bool waitForLine(std::string_view substring, std::chrono::milliseconds limit) const;

    // SIGTERM, then SIGKILL if the process is still there after `limit`. Returns the exit code,
    // or minus the signal that ended it; a second call returns the same.
    int stop(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

private:
    struct Line {
        bool fromStderr;
        std::string text;
    };

    void readOutput(int outFd, int errFd);
    bool hasExited(std::chrono::milliseconds limit) const;  // waits without reaping
    std::string describe(const std::string& what);          // stops, then adds the output

    std::string m_executable;
    pid_t m_pid = -1;
    int m_port = 0;
    bool m_reaped = false;
    int m_exitCode = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Line> m_lines;
    std::atomic<bool> m_quit{false};
    std::thread m_reader;
};

// Another server program a test runs (redis-server, haproxy), in its own process group, its
// output in a file. The constructor returns once 127.0.0.1:`port` accepts connections; the
// destructor kills it (after SIGCONT, should it be paused).
class ServerProcess {
public:
    // Throws std::runtime_error, with the end of the output, when the program cannot be started
    // or does not accept connections within `startLimit`.
    ServerProcess(std::string executable, std::vector<std::string> arguments, int port,
                  std::filesystem::path output,
                  std::chrono::milliseconds startLimit = std::chrono::milliseconds(10000));
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }
    void signal(int number);
    // SIGKILL, and waits for the end.
    void kill();

private:
    std::string describe(const std::string& what);

    std::string m_executable;
    std::filesystem::path m_output;
    int m_port;
    pid_t m_pid = -1;
};

// True when something on 127.0.0.1:`port` accepts a TCP connection.
bool portAccepts(int port);

// Sends `request` as is to 127.0.0.1:`port` over a plain socket (from the loopback address
// `source` when given) and returns what comes back until the server closes (or resets) the
// connection or `limit` passes. Empty when nothing listens.
std::string rawExchange(int port, std::string_view request, std::chrono::milliseconds limit,
                        const std::string& source = {});

}  // namespace testing_support
