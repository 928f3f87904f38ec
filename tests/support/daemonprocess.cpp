#include "tests/support/daemonprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testing_support {

namespace {

constexpr std::string_view kListeningPrefix = "domainreg-checkd: listening on 127.0.0.1:";
// How long the waits in this file last between checks, and so roughly how late an exit or a stop
// request is noticed.
constexpr int kPollMs = 50;

// One owner for a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    // The source is left with -1, so exactly one object closes the descriptor. Declaring the moves
    // also rules out copying.
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }

    int get() const { return m_fd; }
    // Gives the descriptor away without closing it; the caller must close it.
    int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child between fork and exec: only async-signal-safe calls. An exec failure is reported
// through `statusFd` as its errno.
[[noreturn]] void execChild(const char* path, char* const* argv, int outFd, int errFd, int statusFd,
                            pid_t parent) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is only armed by the call above. If the parent died before that, the signal
    // would never come, and the changed parent id is the only trace. On Linux the signal follows
    // the thread that forked, so a program started from a short-lived thread ends with it.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // Exec keeps the signal mask and ignored signals. Without this reset, a test program that
    // blocks SIGTERM or ignores SIGPIPE would pass that on to the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &byDefault, nullptr);
    }
    // Standard input is empty rather than the test program's own. The original descriptor closes
    // at exec, its copy at 0 stays.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
        ::dup2(errFd, STDERR_FILENO) < 0) {
        // Saved at once, because the write below may change errno.
        const int error = errno;
        (void)!::write(statusFd, &error, sizeof error);
        ::_exit(127);
    }
    ::execv(path, argv);
    const int error = errno;
    (void)!::write(statusFd, &error, sizeof error);
    ::_exit(127);
}

// Starts `path` with `argv` in a process group of its own, its output going to `outFd` and
// `errFd`. Throws std::runtime_error when it cannot be started.
pid_t spawn(const std::string& path, char* const* argv, int outFd, int errFd) {
    // Tells a started program from a failed exec. The write end is close-on-exec, so a successful
    // exec closes it and the parent reads 0 bytes; a failed one sends its errno first.
    Pipe status = makePipe();
    // Taken before the fork, so the child can compare it with its parent at that time.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        execChild(path.c_str(), argv, outFd, errFd, status.write.get(), parent);
    }
    ::setpgid(pid, pid);  // also here, so the group exists whichever side runs first
    // The parent's own copy has to go before the read, which would otherwise wait forever after a
    // successful exec.
    status.write.reset();
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(status.read.get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    // The child is about to exit by itself, so it is collected here and leaves no zombie behind
    // the exception.
    if (got == sizeof childError) {
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(childError));
    }
    return pid;
}

// Reads the sign convention of the stored exit code: 0 gives "exit code 0", -15 gives "signal 15".
std::string exitText(int code) {
    return code >= 0 ? "exit code " + std::to_string(code) : "signal " + std::to_string(-code);
}

}  // namespace

DaemonProcess::DaemonProcess(std::string executable, std::vector<std::string> arguments,
                             std::chrono::milliseconds startLimit)
    : m_executable(std::move(executable)) {
    const bool hasListen = std::ranges::any_of(arguments, [](const std::string& argument) {
        return argument == "--listen" || argument.starts_with("--listen=");
    });
    if (!hasListen) {
        arguments.push_back("--listen");
        arguments.push_back("127.0.0.1:0");
    }
    // Tests reach nothing but loopback and leave no state behind: IANA is asked only where a
    // test points these options at a stand-in.
    for (const std::string_view option :
         {"--iana-whois", "--rdap-bootstrap-refresh", "--state-dir"}) {
        const bool given = std::ranges::any_of(arguments, [option](const std::string& argument) {
            return argument == option || argument.starts_with(std::string(option) + "=");
        });
        if (!given) {
            arguments.emplace_back(option);
            arguments.emplace_back(option == "--rdap-bootstrap-refresh" ? "0" : "");
        }
    }
    std::vector<char*> argv{m_executable.data()};
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    Pipe out = makePipe();
    Pipe err = makePipe();
    m_pid = spawn(m_executable, argv.data(), out.write.get(), err.write.get());
    out.write.reset();
    err.write.reset();

    m_reader = std::thread([this, outFd = out.read.release(), errFd = err.read.release()] {
        readOutput(outFd, errFd);
    });

    const auto until = std::chrono::steady_clock::now() + startLimit;
    while (true) {
        {
            std::unique_lock lock(m_mutex);
            if (m_changed.wait_for(lock, std::chrono::milliseconds(kPollMs),
                                   [this] { return m_port != 0; })) {
                break;
            }
        }
        if (hasExited(std::chrono::milliseconds(0))) {
            throw std::runtime_error(describe("exited before it was listening"));
        }
        if (std::chrono::steady_clock::now() >= until) {
            throw std::runtime_error(describe("did not report its port within " +
                                              std::to_string(startLimit.count()) + " ms"));
        }
    }
}

DaemonProcess::~DaemonProcess() {
    stop();
}

// Returns copies, since the reader may add lines as soon as the lock is released.
std::vector<std::string> DaemonProcess::logLines() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> texts;
    texts.reserve(m_lines.size());
    for (const Line& line : m_lines) {
        texts.push_back(line.text);
    }
    return texts;
}

bool DaemonProcess::waitForLine(std::string_view substring, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    // Lines that came before the call count too, as the condition is tested before waiting. An
    // exit of the process does not end the wait early.
    return m_changed.wait_for(lock, limit, [&] {
        return std::ranges::any_of(m_lines, [&](const Line& line) {
            return line.text.find(substring) != std::string::npos;
        });
    });
}

// Asks with SIGTERM, forces with SIGKILL after the limit, clears the group, then collects the
// status. Later calls find the process reaped and just return the stored code, so the destructor
// may follow an explicit stop.
int DaemonProcess::stop(std::chrono::milliseconds limit) {
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        if (!hasExited(limit)) {
            ::kill(m_pid, SIGKILL);
        }
        // Wait for the end without reaping, so that the group id cannot be reused yet, then end
        // whatever the process left behind in its group.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        ::kill(-m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
        // The signal number is negated to keep it apart from exit codes: exit 1 gives 1, an
        // unhandled SIGTERM gives -15.
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (m_reader.joinable()) {
        // Set only after the group was killed, so the reader can still take what is left in the
        // pipes before it ends.
        m_quit = true;
        m_reader.join();
    }
    return m_exitCode;
}

// Only looks: WNOWAIT leaves the status for stop to collect. A limit of 0 checks exactly once.
bool DaemonProcess::hasExited(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Cleared for each try, because with WNOHANG a result of 0 also means that nothing has
        // exited; si_pid still 0 tells that case. After reaping, waitid fails and m_reaped answers
        // instead.
        siginfo_t info{};
        const int result =
            ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (m_reaped || (result == 0 && info.si_pid != 0)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string DaemonProcess::describe(const std::string& what) {
    // Stopping first joins the reader, so the lines copied below are the complete output.
    const int code = stop(std::chrono::milliseconds(1000));
    std::string text = m_executable + " " + what + " (" + exitText(code) + "); its output:";
    for (const std::string& line : logLines()) {
        text += "\n  " + line;
    }
    return text;
}

// Body of the reader thread. It owns both descriptors and keeps an unfinished line per stream, so
// text from the two never mixes within a line.
void DaemonProcess::readOutput(int outFd, int errFd) {
    UniqueFd streams[2] = {UniqueFd(outFd), UniqueFd(errFd)};
    std::string pending[2];
    const auto addLine = [this](bool fromStderr, std::string text) {
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        std::lock_guard lock(m_mutex);
        // Only standard error can announce the port, and the first valid number stays.
        if (fromStderr && m_port == 0 && text.starts_with(kListeningPrefix)) {
            const std::string_view digits = std::string_view(text).substr(kListeningPrefix.size());
            int port = 0;
            const auto [end, error] = std::from_chars(digits.begin(), digits.end(), port);
            // The whole rest of the line must be a number: "4711" is taken, "4711 x" and "0" are
            // not, and the constructor goes on waiting.
            if (error == std::errc() && end == digits.end() && port > 0 && port < 65536) {
                m_port = port;
            }
        }
        // Added under the same lock as the port, so whoever sees the port also finds its line.
        m_lines.push_back({fromStderr, std::move(text)});
        m_changed.notify_all();
    };

    // After a stop everything in the process group is gone, so the pipes end at once; a
    // descendant that left the group could hold them open, hence the bound.
    std::optional<std::chrono::steady_clock::time_point> quitBy;
    while (streams[0] || streams[1]) {
        if (m_quit && !quitBy) {
            quitBy = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        if (quitBy && std::chrono::steady_clock::now() >= *quitBy) {
            break;
        }
        pollfd fds[2] = {{streams[0].get(), POLLIN, 0}, {streams[1].get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, kPollMs);
        // Nothing arrived within the poll time. Once a stop was requested, this silence means the
        // pipes are drained; before that it is just a quiet process.
        if (ready <= 0) {
            if (m_quit) {
                break;
            }
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            // End of output or an error closes this stream; its -1 makes poll pass over it from
            // then on.
            if (got <= 0) {
                streams[i].reset();
                continue;
            }
            pending[i].append(chunk, static_cast<std::size_t>(got));
            std::size_t newline;
            // One read may hold several lines or part of one: "a\nb" adds "a" and keeps "b" for
            // the next read.
            while ((newline = pending[i].find('\n')) != std::string::npos) {
                addLine(i == 1, pending[i].substr(0, newline));
                pending[i].erase(0, newline + 1);
            }
        }
    }
    // Output that ended without a newline still counts as a line.
    for (int i = 0; i < 2; ++i) {
        if (!pending[i].empty()) {
            addLine(i == 1, std::move(pending[i]));
        }
    }
}

// One deadline covers connecting, sending and receiving together. An empty result can mean a
// failed connection as well as a silent server.
std::string rawExchange(int port, std::string_view request, std::chrono::milliseconds limit,
                        const std::string& source) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Polls until `events` come or the limit passes; poll's own timeout may end a little early.
    const auto waitFor = [&until](int fd, short events) {
        while (true) {
            // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd pfd{fd, events, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready != 0) {
                return ready > 0;
            }
        }
    };
    UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection) {
        return {};
    }
    if (!source.empty()) {
        // The port stays 0, so the system picks one and only the source address is fixed.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(connection.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            return {};
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        // A non-blocking connect is finished when the socket becomes writable, but that also
        // happens on failure; SO_ERROR tells which.
        if (errno != EINPROGRESS || !waitFor(connection.get(), POLLOUT) ||
            ::getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            return {};
        }
    }
    std::size_t sent = 0;
    while (sent < request.size() && waitFor(connection.get(), POLLOUT)) {
        const ssize_t n =
            ::send(connection.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the server may have answered and closed early; read what it sent
        }
        // A send may take only part of the request; the next round goes on from there.
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    // Reads until the server closes, so a connection kept open by the server uses up the whole
    // limit before the reply is returned.
    while (waitFor(connection.get(), POLLIN)) {
        char chunk[4096];
        const ssize_t got = ::recv(connection.get(), chunk, sizeof chunk, 0);
        if (got <= 0) {
            break;
        }
        reply.append(chunk, static_cast<std::size_t>(got));
    }
    return reply;
}

ServerProcess::ServerProcess(std::string executable, std::vector<std::string> arguments, int port,
                             std::filesystem::path output, std::chrono::milliseconds startLimit)
    : m_executable(std::move(executable)), m_output(std::move(output)), m_port(port) {
    std::vector<char*> argv{m_executable.data()};
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // Both output streams share this descriptor. Appending keeps what earlier runs wrote to the
    // same file.
    UniqueFd log(::open(m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log) {
        throw std::runtime_error("cannot write " + m_output.string());
    }
    m_pid = spawn(m_executable, argv.data(), log.get(), log.get());
    const auto until = std::chrono::steady_clock::now() + startLimit;
    while (!portAccepts(m_port)) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            // The wait above has already collected the process, so its id may be reused. With -1
            // the kill inside describe does nothing.
            m_pid = -1;
            throw std::runtime_error(describe("exited before it accepted connections"));
        }
        if (std::chrono::steady_clock::now() >= until) {
            throw std::runtime_error(describe("did not accept connections in time"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

ServerProcess::~ServerProcess() {
    kill();
}

// Reaches the process alone, not its group. The guard matters after a kill: an id of -1 would
// address every process the user may signal.
void ServerProcess::signal(int number) {
    if (m_pid > 0) {
        ::kill(m_pid, number);
    }
}

// Ends the whole group and collects the process. The id is then -1, which makes a second call or
// the destructor harmless to other processes.
void ServerProcess::kill() {
    if (m_pid > 0) {
        ::kill(-m_pid, SIGCONT);
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

std::string ServerProcess::describe(const std::string& what) {
    // Killing first means the file has the process's last output when it is read.
    kill();
    std::ifstream in(m_output);
    std::ostringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    if (all.size() > 4000) {
        // Keeps the end, where the reason for a failure usually stands: of 5000 bytes the first
        // 1000 are dropped.
        all = all.substr(all.size() - 4000);
    }
    return m_executable + " " + what + ":\n" + all;
}

// Makes a real connection and closes it on return, so the server sees one empty connection for
// each successful probe.
bool portAccepts(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd &&
           ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace testing_support
