/*
 * Runs a Redis server, and an HAProxy with check daemons behind it, as child processes on
 * loopback, and questions them over their own protocols. Both classes take ports from
 * closedPort(), write a configuration file and start a ServerProcess on it. Fleet starts its
 * daemons first, because their ports go into HAProxy's configuration, then polls serverStates(),
 * which reads HAProxy's statistics page through httpGet(), until the instances are up.
 */
#include "tests/support/fleet.h"

#include <curl/curl.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "tests/support/checkservice.h"
#include "tests/support/rawserver.h"

namespace testing_support {

namespace {

// libcurl calls this once per piece of the body, so it appends. Returning less than size * count
// would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string httpGet(const std::string& url) {
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty proxy string overrides proxy variables in the environment, which could otherwise
    // send a loopback request elsewhere.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // An HTTP error status still counts as CURLE_OK here, so its body is returned. A failed
    // transfer may have left part of a body, hence the clear.
    if (curl_easy_perform(curl) != CURLE_OK) {
        body.clear();
    }
    curl_easy_cleanup(curl);
    return body;
}

// The port is chosen once, here, so that a later start() comes back at the address url() already
// gave out.
RedisServer::RedisServer(std::filesystem::path dir) : m_dir(std::move(dir)), m_port(closedPort()) {
    start();
}

void RedisServer::start() {
    // "daemonize no" keeps Redis in the process that was started, so signals sent to that pid
    // reach the server.
    const std::string config = "bind 127.0.0.1\nport " + std::to_string(m_port) +
                               "\nsave \"\"\nappendonly no\ndir " + m_dir.string() +
                               "\ndaemonize no\nloglevel warning\nunixsocket " +
                               socketPath().string() + "\nunixsocketperm 700\n";
    const auto file = writeFile(m_dir / "redis.conf", config);
    // Returns once the port accepts connections. After a first start, call kill() before this: the
    // new process is constructed before the pointer lets go of the old one, and both would want
    // the same port.
    m_process = std::make_unique<ServerProcess>(
        REDIS_SERVER_EXECUTABLE, std::vector<std::string>{file}, m_port, m_dir / "redis.log");
}

void RedisServer::kill() {
    // Destroying the ServerProcess kills Redis. The pointer is then null, so signal() must wait
    // for the next start().
    m_process.reset();
}

void RedisServer::signal(int number) {
    m_process->signal(number);
}

std::string RedisServer::command(const std::vector<std::string>& args) const {
    redisContext* context = redisConnectWithTimeout("127.0.0.1", m_port, {2, 0});
    std::string text;
    if (context && !context->err) {
        // The two seconds given at connect cover connecting; this sets the same limit for the
        // command, so a paused server cannot hold the test.
        redisSetTimeout(context, {2, 0});
        // Passing lengths beside the pointers lets an argument hold spaces or zero bytes. The
        // pointers refer into `args`, which outlives the call.
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const std::string& arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        auto* reply = static_cast<redisReply*>(
            redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
        if (reply && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)) {
            text.assign(reply->str, reply->len);
        } else if (reply && reply->type == REDIS_REPLY_ERROR) {
            text = "(error) " + std::string(reply->str, reply->len);
        }
        freeReplyObject(reply);
    }
    redisFree(context);
    return text;
}

Fleet::Fleet(const std::filesystem::path& dir, const std::string& name,
             const std::string& executable, const std::vector<std::string>& daemonArgs,
             const FleetShape& shape)
    : m_port(closedPort()), m_statsPort(closedPort()) {
    std::string servers;
    for (int i = 0; i < shape.instances; ++i) {
        daemons.push_back(std::make_unique<DaemonProcess>(executable, daemonArgs));
        // With checks 100 ms apart and "fall 2", two failed checks in a row take an instance out;
        // "rise 2" asks for two good ones to bring it back.
        servers += "    server d" + std::to_string(i) +
                   " 127.0.0.1:" + std::to_string(daemons.back()->port()) + " " +
                   shape.serverOptions + " check inter 100ms fall 2 rise 2\n";
    }
    const std::string config =
        "global\n    maxconn 4000\n"
        "defaults\n    mode http\n    timeout connect 1s\n"
        "    timeout client 30s\n    timeout server 30s\n"
        "    retries 3\n    option redispatch\n"
        "listen checks\n    bind 127.0.0.1:" +
        std::to_string(m_port) +
        "\n    balance roundrobin\n    option httpchk GET /healthz\n"
        "    option forwardfor\n" +
        servers + "listen stats\n    bind 127.0.0.1:" + std::to_string(m_statsPort) +
        "\n    stats enable\n    stats uri /stats\n";
    const auto file = writeFile(dir / (name + "-haproxy.cfg"), config);
    // "-db" keeps HAProxy in the foreground, so the pid held here stays that of the proxy.
    m_haproxy = std::make_unique<ServerProcess>(HAPROXY_EXECUTABLE,
                                                std::vector<std::string>{"-db", "-f", file}, m_port,
                                                dir / (name + "-haproxy.log"));
    // Up only once every instance has passed its health checks.
    const bool up = waitUntil(
        [&] {
            const auto states = serverStates();
            // The match is exact: a state still in transition, such as "UP 1/2", does not count.
            return std::count_if(states.begin(), states.end(),
                                 [](const auto& s) { return s.second == "UP"; }) == shape.instances;
        },
        std::chrono::seconds(10));
    if (!up) {
        throw std::runtime_error("HAProxy did not see every instance up within 10 s");
    }
}

// Finds the status column by its name in the header line, then reads the server rows below it. The
// map is empty when the page cannot be had.
std::map<std::string, std::string> Fleet::serverStates() const {
    std::istringstream csv(
        httpGet("http://127.0.0.1:" + std::to_string(m_statsPort) + "/stats;csv"));
    std::map<std::string, std::string> states;
    std::string line;
    int statusColumn = -1;
    while (std::getline(csv, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) {
            fields.push_back(cell);
        }
        if (line.starts_with("# ")) {
            const auto found = std::find(fields.begin(), fields.end(), "status");
            // Without a "status" column the index stays -1 and no row is recorded.
            statusColumn = found == fields.end() ? -1 : int(found - fields.begin());
        } else if (statusColumn > 0 && fields.size() > std::size_t(statusColumn) &&
                   fields[0] == "checks" && fields[1].starts_with("d")) {
            states[fields[1]] = fields[statusColumn];
        }
    }
    return states;
}

}  // namespace testing_support
