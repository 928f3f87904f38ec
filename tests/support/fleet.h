#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/daemonprocess.h"

namespace testing_support {

// A Redis server of the caller's own on 127.0.0.1, with its configuration file in `dir` and
// nothing persisted; killed by the destructor.
class RedisServer {
public:
    explicit RedisServer(std::filesystem::path dir);

    void start();  // again after kill(), on the same port
    void kill();
    void signal(int number);

    std::string url() const { return "redis://127.0.0.1:" + std::to_string(m_port); }
    // It listens on this Unix socket too.
    std::filesystem::path socketPath() const { return m_dir / "redis.sock"; }

    // One command; its reply as text ("" for none or a non-text reply, "(error) ..." for an
    // error).
    std::string command(const std::vector<std::string>& args) const;

private:
    std::filesystem::path m_dir;
    int m_port;
    std::unique_ptr<ServerProcess> m_process;
};

// How many instances, and how HAProxy reaches them.
struct FleetShape {
    int instances = 3;
    // Added to each server line, e.g. "send-proxy check-send-proxy".
    std::string serverOptions;
};

// Instances of the check service behind an HAProxy on 127.0.0.1 that balances round-robin,
// adds X-Forwarded-For and takes out an instance whose /healthz fails. The constructor returns
// once HAProxy sees every instance up; it throws std::runtime_error otherwise.
class Fleet {
public:
    static constexpr int kInstances = FleetShape{}.instances;

    Fleet(const std::filesystem::path& dir, const std::string& name, const std::string& executable,
          const std::vector<std::string>& daemonArgs, const FleetShape& shape = {});

    int port() const { return m_port; }

    // HAProxy's state of each instance ("UP", "DOWN", ...), by server name ("d0", "d1", ...).
    std::map<std::string, std::string> serverStates() const;

    std::vector<std::unique_ptr<DaemonProcess>> daemons;

private:
    int m_port;
    int m_statsPort;
    std::unique_ptr<ServerProcess> m_haproxy;
};

// The body of GET `url` on loopback; empty when it cannot be had.
std::string httpGet(const std::string& url);

}  // namespace testing_support
