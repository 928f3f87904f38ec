#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

// A free port on 127.0.0.1 at the moment of asking.
int freeLoopbackPort();

// Debian's tinyproxy in the foreground on a free 127.0.0.1 port, stopped with the object.
// With an upstream ("127.0.0.1:PORT") it passes every request on to that proxy instead of
// the host the request names, so a test can stand behind it wherever the URL points.
class TinyProxy {
public:
    explicit TinyProxy(const std::string& upstream = {});
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    bool running() const;
    std::string port() const { return std::to_string(m_port); }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = 0;
    int m_port = 0;
};

}  // namespace testing_support
