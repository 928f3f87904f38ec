#include "tests/support/commandrun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// A pipe, or a pseudo-terminal's two ends: the parent reads `parentEnd`, the child writes
// `childEnd`.
struct Channel {
    int parentEnd = -1;
    int childEnd = -1;
};

// All ends are close-on-exec, so the program keeps only the copies dup2 makes, which do not
// inherit the flag. openpty cannot set it itself, hence the separate calls.
Channel makeChannel(bool terminal) {
    int fds[2];
    if (terminal) {
        if (::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        }
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        return {fds[0], fds[1]};
    }
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    return {fds[0], fds[1]};
}

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        // The old entry goes in both cases, so a name that is set appears once. Matching with the
        // "=" keeps "PATH" from removing "PATHS=x".
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        // "NAME=" contains the sign and so sets an empty value; "NAME" alone ends with the
        // removal.
        if (change.find('=') != std::string::npos) {
            env.push_back(change);
        }
    }
    return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged until exec. The
// null at the end is how execve finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace

CommandResult runCommand(const std::string& program, const CommandSpec& spec) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env = environmentWith(spec.env);
    const std::vector<char*> argv = pointers(args);
    const std::vector<char*> envp = pointers(env);

    const Channel in = makeChannel(false);
    const Channel out = makeChannel(spec.stdoutTerminal || spec.oneTerminal);
    // With one terminal, standard error is a second pipe that stays empty.
    const Channel err = makeChannel(spec.stderrTerminal && !spec.oneTerminal);
    // The child reads the pipe's read end: swap roles for standard input.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in.parentEnd, 0);
        ::dup2(out.childEnd, 1);
        ::dup2(spec.oneTerminal ? out.childEnd : err.childEnd, 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in.parentEnd);
    ::close(out.childEnd);
    ::close(err.childEnd);
    CommandResult result;
    if (pid < 0) {
        ::close(in.childEnd);
        ::close(out.parentEnd);
        ::close(err.parentEnd);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }

    // Standard input goes in whole first: the tests' inputs are far below a pipe's capacity.
    ::signal(SIGPIPE, SIG_IGN);
    if (!spec.input.empty()) {
        [[maybe_unused]] const ssize_t wrote =
            ::write(in.childEnd, spec.input.data(), spec.input.size());
    }
    ::close(in.childEnd);

    const auto until = std::chrono::steady_clock::now() + spec.limit;
    pollfd fds[2] = {{out.parentEnd, POLLIN, 0}, {err.parentEnd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool interruptSent = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100))) < 0 &&
            errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
                if (!interruptSent && !spec.interruptWhenOutHolds.empty() &&
                    result.out.find(spec.interruptWhenOutHolds) != std::string::npos) {
                    ::kill(pid, SIGINT);
                    interruptSent = true;
                }
            } else if (got == 0 || errno != EINTR) {  // a terminal's end gives EIO at the end
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

}  // namespace testing_support
