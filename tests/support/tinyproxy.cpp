/*
 * Runs tinyproxy as a child process on a loopback port, with its configuration in a directory of
 * its own. The constructor writes the file, spawns the program and waits for the port to accept;
 * the destructor ends the child before deleting the directory. A failed start does not throw, so
 * callers learn of it from running().
 */
#include "tests/support/tinyproxy.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/rawserver.h"

extern char** environ;

namespace testing_support {

namespace {

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int freeLoopbackPort() {
    RawServer probe;
    return probe.port();
}

TinyProxy::TinyProxy(const std::string& upstream) {
    // The process id separates test programs running at once, the counter separates proxies within
    // one program.
    static std::atomic<int> instances{0};
    m_dir =
        std::filesystem::temp_directory_path() /
        ("domainreg-tinyproxy-" + std::to_string(::getpid()) + "-" + std::to_string(instances++));
    std::filesystem::create_directories(m_dir);
    m_port = freeLoopbackPort();
    const auto conf = m_dir / "tinyproxy.conf";
    {
        // The inner scope closes the stream, so the configuration is flushed before the child
        // reads it.
        std::ofstream out(conf);
        out << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 10\n"
            << "MaxClients 20\nLogLevel Critical\nDisableViaHeader Yes\n";
        if (!upstream.empty()) {
            out << "Upstream http " << upstream << "\n";
        }
    }
    const std::string confText = conf.string();
    // `-d` keeps tinyproxy in the foreground, so m_pid names the proxy itself and not a parent
    // that exits.
    const char* argv[] = {TINYPROXY_EXECUTABLE, "-d", "-c", confText.c_str(), nullptr};
    if (::posix_spawn(&m_pid, TINYPROXY_EXECUTABLE, nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0) {
        // Zero marks "no child" for the destructor and running().
        m_pid = 0;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(m_port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TinyProxy::~TinyProxy() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // waitpid gives 0 while the child still runs. After five seconds SIGKILL follows, and the
        // blocking wait then reaps the child.
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

bool TinyProxy::running() const {
    return m_pid > 0 && accepts(m_port);
}

}  // namespace testing_support
