// Three check services behind HAProxy (round-robin) sharing one Redis, all real processes on
// loopback, against a fake RDAP registry that counts what it is asked: each name is asked of
// the registry once across the fleet, and a Redis that is down, paused, full or holding
// strange values never turns into a wrong answer.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/check.h"
#include "core/gbk.h"
#include "registry/fleet/sharedstore.h"
#include "tests/support/apiclient.h"
#include "tests/support/checkservice.h"
#include "tests/support/curlenv.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/fleet.h"
#include "tests/support/rawserver.h"
#include "tests/support/testpki.h"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Rows of the suffix table: .com is answered "not registered", .net only with 429s.
constexpr std::size_t kCom = 0, kNet = 1;
constexpr auto kLookupLimit = 5s;
// Generous, so that a loaded machine does not make the store look away while sharing is
// measured; the faults below still show that a silent store costs a bounded time.
constexpr auto kSharedTimeout = 500ms;
// What a check may take beyond its limits on a loaded machine.
constexpr auto kSlack = 3s;
constexpr int kClients = 16;  // checks in flight at once
// How long the registry keeps a "hold" name's answer back.
constexpr std::chrono::milliseconds kHold = 3s;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One check of `label`.com sent to 127.0.0.1:`port` from `source`, with one X-Forwarded-For
// line per entry of `forwarded`; the HTTP status.
long askFrom(int port, const std::string& label, const std::string& source,
             const std::vector<std::string>& forwarded) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + domainreg::requestUrl(label, kCom, "");
    std::string body;
    curl_slist* headers = nullptr;
    for (const std::string& entry : forwarded) {
        headers = curl_slist_append(headers, ("X-Forwarded-For: " + entry).c_str());
    }
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return status;
}

struct Round {
    int answered = 0;  // 200 with the not-registered page
    int unknown = 0;   // 503 with a Retry-After of at least a minute
    int wrong = 0;     // anything else
    Clock::duration slowest{};
    std::size_t registryRequests = 0;
};

class FleetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::filesystem::temp_directory_path() / ("fleet-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(s_dir);
        s_pki = new TestPki;
        // Names starting "slow" are answered after a while, so that checks of them overlap;
        // names starting "hold" after long enough to keep their client's lookups waiting.
        s_rdap = new RawServer(tlsServer(*s_pki, CertKind::Good, [](const RecordedRequest& r) {
            const Step notFound = Step::send(rdapReply(404, R"({"errorCode":404})"));
            const std::string label = firstLabel(requestPath(r.bytes));
            return label.starts_with("slow")   ? Script{Step::pause(300), notFound}
                   : label.starts_with("hold") ? Script{Step::pause(int(kHold.count())), notFound}
                                               : Script{notFound};
        }));
        s_limited = new RawServer(tlsServer(*s_pki, CertKind::Good, [](const RecordedRequest&) {
            return Script{Step::send(rdapReply(429, "", "Retry-After: 120\r\n"))};
        }));
        s_redis = new RedisServer(s_dir);
        s_fleet = new Fleet(s_dir, "shared", DOMAINREG_CHECKD_EXECUTABLE, daemonArgs(true));
    }
    static void TearDownTestSuite() {
        delete s_fleet;
        delete s_redis;
        delete s_limited;
        delete s_rdap;
        delete s_pki;
        std::filesystem::remove_all(s_dir);
    }

    static std::vector<std::string> daemonArgs(bool shared) {
        const std::string bootstrap =
            R"({"version":"1.0","publication":"2026-01-01T00:00:00Z","services":[[["com"],["https://127.0.0.1:)" +
            std::to_string(s_rdap->port()) + R"(/rdap/"]],[["net"],["https://127.0.0.1:)" +
            std::to_string(s_limited->port()) + R"(/rdap/"]]]})";
        std::vector<std::string> args = {
            "--rdap-bootstrap", writeFile(s_dir / "dns.json", bootstrap),
            "--cacert",         s_pki->caFile(),
            "--lookup-timeout", std::to_string(std::chrono::seconds(kLookupLimit).count()),
            "--per-registry",   "16",
        };
        if (shared) {
            args.insert(args.end(),
                        {"--shared-cache", s_redis->url(), "--shared-cache-timeout",
                         std::to_string(std::chrono::duration<double>(kSharedTimeout).count())});
        }
        return args;
    }

    // Fresh labels: `prefix` and a number.
    static std::vector<std::string> labels(const std::string& prefix, int count) {
        std::vector<std::string> all;
        for (int i = 0; i < count; ++i) {
            all.push_back(prefix + std::to_string(i));
        }
        return all;
    }

    // Every label asked twice, one right after the other, by `kClients` clients at once.
    static Round askTwice(int port, const std::vector<std::string>& names, std::size_t row = kCom) {
        std::vector<std::string> work;
        for (const std::string& name : names) {
            work.insert(work.end(), {name, name});
        }
        const std::size_t before = s_rdap->requests().size() + s_limited->requests().size();
        std::atomic<std::size_t> next{0};
        std::atomic<int> answered{0}, unknown{0}, wrong{0};
        std::atomic<long long> slowest{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                CheckClient client;
                for (std::size_t i; (i = next.fetch_add(1)) < work.size();) {
                    const auto start = Clock::now();
                    const Answer answer = client.ask(port, work[i], row);
                    const long long took = (Clock::now() - start).count();
                    for (long long seen = slowest.load();
                         took > seen && !slowest.compare_exchange_weak(seen, took);) {
                    }
                    const bool free =
                        answer.status == 200 &&
                        answer.body.find(domainreg::gbk::kNotRegisteredMarker) != std::string::npos;
                    const bool waitAMinute =
                        answer.status == 503 && std::atoi(answer.retryAfter.c_str()) >= 60;
                    ++(free ? answered : waitAMinute ? unknown : wrong);
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        return {answered.load(), unknown.load(), wrong.load(), Clock::duration(slowest.load()),
                s_rdap->requests().size() + s_limited->requests().size() - before};
    }

    // The sum over the fleet of one of /metrics' counters.
    static long long fleetMetric(const std::string& name) {
        long long sum = 0;
        for (const auto& daemon : s_fleet->daemons) {
            sum += metric(*daemon, name);
        }
        return sum;
    }
    static long long metric(const DaemonProcess& daemon, const std::string& name) {
        const std::string text = httpGet(daemon.base() + "/metrics");
        const auto at = text.find("\n" + name + " ");
        return at == std::string::npos ? 0 : std::stoll(text.substr(at + name.size() + 2));
    }

    // Rounds of a few fresh names until no instance leaves the store alone and the fleet asks
    // the registry once per name again.
    static bool sharesAgain(const std::string& prefix) {
        int round = 0;
        return waitUntil(
            [&] {
                const auto names = labels(prefix + std::to_string(round++) + "x", 6);
                const bool exact =
                    askTwice(s_fleet->port(), names).registryRequests == names.size();
                return exact && std::all_of(s_fleet->daemons.begin(), s_fleet->daemons.end(),
                                            [](const auto& daemon) {
                                                return httpGet(daemon->base() + "/metrics")
                                                           .find("shared_cache_breaker_open 0") !=
                                                       std::string::npos;
                                            });
            },
            15s);
    }

    static inline std::filesystem::path s_dir;
    static inline TestPki* s_pki = nullptr;
    static inline RawServer* s_rdap = nullptr;
    static inline RawServer* s_limited = nullptr;
    static inline RedisServer* s_redis = nullptr;
    static inline Fleet* s_fleet = nullptr;
};

TEST_F(FleetTest, EachNameIsAskedOfTheRegistryOnceAcrossTheFleet) {
    const auto names = labels("shared", 300);
    const Round shared = askTwice(s_fleet->port(), names);
    EXPECT_EQ(shared.answered, 600);
    EXPECT_EQ(shared.wrong, 0);
    EXPECT_EQ(shared.registryRequests, 300u);

    // The same without the shared cache, for contrast.
    Fleet alone(s_dir, "alone", DOMAINREG_CHECKD_EXECUTABLE, daemonArgs(false));
    const Round unshared = askTwice(alone.port(), labels("alone", 300));
    EXPECT_EQ(unshared.answered, 600);
    EXPECT_GT(unshared.registryRequests, 300u);
    std::printf(
        "[ contrast ] 300 names asked twice through HAProxy: %zu registry requests with "
        "the shared cache, %zu without\n",
        shared.registryRequests, unshared.registryRequests);
}

// Checks of one name that overlap in one instance share its registry request too.
TEST_F(FleetTest, OverlappingChecksInOneInstanceShareOneRequest) {
    const DaemonProcess& daemon = *s_fleet->daemons[0];
    const std::size_t before = s_rdap->requests().size();
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 10; ++i) {
        clients.emplace_back(
            [&] { answered += ask(daemon.port(), "slowone", kCom).status == 200; });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered.load(), 10);
    EXPECT_EQ(s_rdap->requests().size(), before + 1);
}

// A 429 one instance saw keeps every instance from asking that registry until it ends.
TEST_F(FleetTest, ARegistrysBackOffHoldsForTheWholeFleet) {
    const std::size_t before = s_limited->requests().size();
    const Answer first = ask(s_fleet->port(), "first", kNet);
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.retryAfter, "120");
    const Round round = askTwice(s_fleet->port(), labels("waiting", 30), kNet);
    EXPECT_EQ(round.unknown, 60);
    EXPECT_EQ(round.wrong, 0);
    EXPECT_EQ(s_limited->requests().size(), before + 1);
}

// The store is reached over TCP with a database number and over a Unix socket, under the
// prefix given.
TEST_F(FleetTest, TheStoreIsReachedAtEachKindOfAddress) {
    struct Row {
        const char* label;
        std::string url;
        const char* prefix;
        int database;
    };
    const Row rows[] = {
        {"tcpdb", s_redis->url() + "/2", "fleetb:", 2},
        {"unixsocket", "unix://" + s_redis->socketPath().string(), "fleetu:", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> args = daemonArgs(false);
        args.insert(args.end(), {"--shared-cache", row.url, "--shared-cache-prefix", row.prefix});
        DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE, args);
        EXPECT_EQ(ask(daemon.port(), row.label, kCom).status, 200);
        const std::string key = std::string(row.prefix) + "answer:" + row.label + ".com";
        EXPECT_TRUE(waitUntil(
            [&] {
                return s_redis
                           ->command({"EVAL",
                                      "redis.call('SELECT', ARGV[1]) return redis.call('GET', "
                                      "KEYS[1])",
                                      "1", key, std::to_string(row.database)})
                           .find(R"("verdict":"free")") != std::string::npos;
            },
            5s));
        // An instance keeping no answers of its own reads it from there each time.
        args.insert(args.end(), {"--cache-entries", "0"});
        DaemonProcess other(DOMAINREG_CHECKD_EXECUTABLE, args);
        const std::size_t asked = s_rdap->requests().size();
        CheckClient client;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(client.ask(other.port(), row.label, kCom).status, 200);
        }
        EXPECT_EQ(s_rdap->requests().size(), asked);
        EXPECT_NE(httpGet(other.base() + "/metrics").find("domainreg_shared_cache_hits_total 3\n"),
                  std::string::npos);
    }
}

// A store that keeps failing is left alone for a while, said once in the log, counted in
// /metrics, and used again once it is back.
TEST_F(FleetTest, AStoreThatKeepsFailingIsLeftAloneAndSaidOnce) {
    DaemonProcess& daemon = *s_fleet->daemons[0];
    const auto countLines = [&](std::string_view text) {
        const auto lines = daemon.logLines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    s_redis->kill();
    CheckClient client;
    for (const std::string& label : labels("alone", 10)) {
        EXPECT_EQ(client.ask(daemon.port(), label, kCom).status, 200);
    }
    const std::string metrics = httpGet(daemon.base() + "/metrics");
    EXPECT_NE(metrics.find("domainreg_shared_cache_breaker_open 1"), std::string::npos);
    EXPECT_EQ(metrics.find("domainreg_shared_cache_breaker_opens_total 0"), std::string::npos);
    EXPECT_TRUE(daemon.waitForLine("shared cache unavailable", 2s));
    EXPECT_EQ(countLines("shared cache unavailable"), 1);

    s_redis->start();
    EXPECT_TRUE(sharesAgain("back"));
    EXPECT_TRUE(daemon.waitForLine("shared cache answering again", 2s));
}

// Whose address a check is logged and queued under, behind a trusted proxy and not.
TEST_F(FleetTest, TheClientsAddressComesFromTrustedProxiesOnly) {
    struct Row {
        const char* label;
        bool viaBalancer;
        const char* source;
        std::vector<std::string> forwarded;
        const char* client;  // as the log line names it
    };
    const Row rows[] = {
        {"lastentry", false, "127.0.0.1", {"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
        {"lastline", false, "127.0.0.1", {"198.51.100.1", "203.0.113.9"}, "203.0.113.9"},
        {"ipsix", false, "127.0.0.1", {"[2001:DB8::1]"}, "2001:db8::1"},
        {"garbage", false, "127.0.0.1", {"203.0.113.9, unknown"}, "127.0.0.1"},
        {"untrusted", false, "127.0.0.4", {"203.0.113.7"}, "127.0.0.4"},
        {"balanced", true, "127.0.0.3", {"203.0.113.7"}, "127.0.0.3"},
    };
    std::vector<std::string> args = daemonArgs(false);
    args.insert(args.end(), {"--trusted-proxy", "127.0.0.1"});
    Fleet fleet(s_dir, "proxy", DOMAINREG_CHECKD_EXECUTABLE, args);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const int port = row.viaBalancer ? fleet.port() : fleet.daemons[0]->port();
        EXPECT_EQ(askFrom(port, row.label, row.source, row.forwarded), 200);
        const std::string line = std::string(" ") + row.client + " " + row.label + ".com ";
        EXPECT_TRUE(waitUntil(
            [&] {
                return std::any_of(fleet.daemons.begin(), fleet.daemons.end(),
                                   [&](auto& daemon) { return daemon->waitForLine(line, 0ms); });
            },
            3s));
    }
}

// A check of `label`.com as raw bytes after `prefix` (a PROXY header or nothing), with
// `extra` header lines; the connection closes after the answer.
std::string rawCheck(const std::string& prefix, const std::string& label,
                     const std::string& extra = {}) {
    return prefix + "GET " + domainreg::requestUrl(label, kCom, "") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

// A binary PROXY header for a TCP connection from `client` (dotted IPv4) to 127.0.0.1:80.
std::string proxyV2(const std::string& client) {
    std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
    unsigned char bytes[4] = {};
    inet_pton(AF_INET, client.c_str(), bytes);
    header.append(reinterpret_cast<const char*>(bytes), 4);
    header += std::string("\x7f\x00\x00\x01\x04\xd2\x00\x50", 8);
    return header;
}

// A daemon that trusts 127.0.0.1 reads a PROXY header from it alone: from any other peer the
// header is the start of a bad request and the address it names is never used; a trusted
// peer's malformed or unfinished header closes the connection; its header names the client
// even over X-Forwarded-For, and without one (or with LOCAL/UNKNOWN) the header lines apply.
// A header still awaited holds up neither other connections nor the daemon's stop.
TEST_F(FleetTest, AProxyHeaderIsReadFromTrustedPeersOnly) {
    struct Row {
        const char* label;
        const char* source;
        std::string sent;
        const char* reply;   // its status line's start; "" for the connection closed unanswered
        const char* client;  // as the log line names it, for answered checks
    };
    const std::string forwarded = "X-Forwarded-For: 203.0.113.5\r\n";
    const Row rows[] = {
        {"forgedone", "127.0.0.4",
         rawCheck("PROXY TCP4 198.51.100.66 127.0.0.1 1234 80\r\n", "forgedone"), "HTTP/1.1 400",
         ""},
        // Not HTTP at all: closed unanswered.
        {"forgedtwo", "127.0.0.4", rawCheck(proxyV2("198.51.100.66"), "forgedtwo"), "", ""},
        {"textheader", "127.0.0.1",
         rawCheck("PROXY TCP4 198.51.100.7 127.0.0.1 1234 80\r\n", "textheader"), "HTTP/1.1 200",
         "198.51.100.7"},
        {"binaryheader", "127.0.0.1", rawCheck(proxyV2("198.51.100.8"), "binaryheader"),
         "HTTP/1.1 200", "198.51.100.8"},
        {"headeroverlines", "127.0.0.1",
         rawCheck("PROXY TCP6 2001:db8::9 ::1 1234 80\r\n", "headeroverlines", forwarded),
         "HTTP/1.1 200", "2001:db8::9"},
        {"headernamestrusted", "127.0.0.1",
         rawCheck("PROXY TCP4 127.0.0.1 127.0.0.1 1234 80\r\n", "headernamestrusted", forwarded),
         "HTTP/1.1 200", "127.0.0.1"},
        {"unknownheader", "127.0.0.1", rawCheck("PROXY UNKNOWN\r\n", "unknownheader", forwarded),
         "HTTP/1.1 200", "203.0.113.5"},
        {"noheader", "127.0.0.1", rawCheck("", "noheader", forwarded), "HTTP/1.1 200",
         "203.0.113.5"},
        {"badheader", "127.0.0.1",
         rawCheck("PROXY TCP4 198.51.100.999 127.0.0.1 1234 80\r\n", "badheader"), "", ""},
        {"unfinished", "127.0.0.1", "PROXY TCP4 198.51.100.7 127.0", "", ""},
    };
    std::vector<std::string> args = daemonArgs(false);
    args.insert(args.end(), {"--trusted-proxy", "127.0.0.1"});
    DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE, args);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto start = Clock::now();
        const std::string reply = rawExchange(daemon.port(), row.sent, 10s, row.source);
        EXPECT_EQ(reply.substr(0, 12), row.reply) << reply.substr(0, 200);
        EXPECT_LT(Clock::now() - start, 5s);  // an unfinished header waits a bounded time
        if (*row.client) {
            EXPECT_TRUE(
                daemon.waitForLine(std::string(" ") + row.client + " " + row.label + ".com ", 3s));
        }
    }
    for (const std::string& line : daemon.logLines()) {
        EXPECT_EQ(line.find("198.51.100.66"), std::string::npos) << line;
    }
    // A header still awaited holds up no one: another trusted connection is served meanwhile,
    // and the daemon stops at once.
    auto awaited = std::async(std::launch::async, [&] {
        return rawExchange(daemon.port(), "PROXY TCP4", 10s, "127.0.0.1");
    });
    std::this_thread::sleep_for(200ms);  // most likely accepted by now
    EXPECT_EQ(rawExchange(daemon.port(),
                          rawCheck("PROXY TCP4 198.51.100.9 127.0.0.1 1234 80\r\n", "meanwhile"),
                          10s, "127.0.0.1")
                  .substr(0, 12),
              "HTTP/1.1 200");
    EXPECT_EQ(awaited.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(daemon.stop(3s), 0);
    EXPECT_EQ(awaited.get(), "");
}

// Behind HAProxy speaking the PROXY protocol (text or binary) each client is queued, limited
// and logged under its own address: a client over its queue limit or its connection limit is
// refused while another is served.
class ProxyProtocol : public FleetTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProxyProtocol, TwoClientsBehindTheBalancerAreLimitedAndQueuedAsTwo) {
    const std::string sendProxy = GetParam();
    const std::string tag = sendProxy == "send-proxy" ? "one" : "two";  // ends fresh labels
    std::vector<std::string> args = daemonArgs(false);
    // The API answers for the balancer's address too, on whichever port it is given.
    args.insert(args.end(), {"--trusted-proxy", "127.0.0.1", "--max-queued-per-client", "3",
                             "--max-per-client", "2", "--allowed-host", "127.0.0.1"});
    Fleet fleet(s_dir, "pp" + tag, DOMAINREG_CHECKD_EXECUTABLE, args,
                {.instances = 1, .serverOptions = sendProxy + " check-send-proxy"});
    DaemonProcess& daemon = *fleet.daemons[0];
    const auto post = [&](const std::string& source, const std::vector<std::string>& labels) {
        ApiRequest request;
        request.method = "POST";
        request.target = "/v1/check";
        request.headers = {"Content-Type: text/plain"};
        for (const std::string& label : labels) {
            request.body += label + tag + ".com\n";
        }
        request.source = source;
        return apiExchange(fleet.port(), request).status;
    };
    const auto get = [&](const std::string& source, const std::string& label) {
        ApiRequest request;
        request.target = "/v1/check?name=" + label + tag + ".com";
        request.source = source;
        return apiExchange(fleet.port(), request).status;
    };
    const auto registryAsked = [&](const std::string& label) {
        return waitUntil(
            [&] {
                const auto asked = s_rdap->requests();
                return std::any_of(asked.begin(), asked.end(), [&](const RecordedRequest& r) {
                    return firstLabel(requestPath(r.bytes)) == label + tag;
                });
            },
            5s);
    };
    const std::string a = "127.0.0.2", b = "127.0.0.3";

    // A's three names wait at the registry: its queue is full, B's is empty.
    auto held = std::async(std::launch::async, [&] {
        return post(a, {"holda0", "holda1", "holda2"});
    });
    ASSERT_TRUE(registryAsked("holda0") && registryAsked("holda1") && registryAsked("holda2"));
    EXPECT_EQ(post(a, {"aextra"}), 429);
    EXPECT_EQ(post(b, {"b0", "b1", "b2"}), 200);
    EXPECT_TRUE(daemon.waitForLine(" 127.0.0.3 b0" + tag + ".com ", 3s));

    // C's two connections wait at the registry: a third is over its limit, B's next is not.
    // (A client's connection can outlive its answer a little, so C is one not seen before.)
    const std::string c = "127.0.0.4";
    auto firstHeld = std::async(std::launch::async, [&] { return get(c, "holdc0"); });
    auto secondHeld = std::async(std::launch::async, [&] { return get(c, "holdc1"); });
    ASSERT_TRUE(registryAsked("holdc0") && registryAsked("holdc1"));
    EXPECT_EQ(get(c, "cover"), 502);  // closed unanswered, which HAProxy says so
    EXPECT_EQ(get(b, "b3"), 200);

    EXPECT_EQ(held.get(), 200);
    EXPECT_EQ(firstHeld.get(), 200);
    EXPECT_EQ(secondHeld.get(), 200);
    EXPECT_TRUE(daemon.waitForLine(" 127.0.0.2 holda0" + tag + ".com ", 3s));
    EXPECT_TRUE(daemon.waitForLine(" 127.0.0.4 holdc0" + tag + ".com ", 3s));
    EXPECT_FALSE(daemon.waitForLine("cover" + tag + ".com", 0ms));
}

// A bulk name counts against its client's --max-queued-per-client from submission to answer
// wherever it waits: for the engine, on another instance's claim, or out a back-off another
// instance heard. Two instances with keys of their own; a client sends bulks of 25 to the
// second, with room for 50: the third is refused.
TEST_F(FleetTest, AClientsQueueHoldsNamesWaitingOnTheFleet) {
    std::vector<std::string> args = daemonArgs(true);
    args.insert(args.end(), {"--shared-cache-prefix", "queued:", "--max-queued-per-client", "50"});
    DaemonProcess first(DOMAINREG_CHECKD_EXECUTABLE, args);
    DaemonProcess second(DOMAINREG_CHECKD_EXECUTABLE, args);
    constexpr int kNames = 25;
    const auto bulk = [&](const std::string& label, const std::string& tld,
                          const std::string& source) {
        ApiRequest request;
        request.method = "POST";
        request.target = "/v1/check";
        request.headers = {"Content-Type: text/plain"};
        for (int i = 0; i < kNames; ++i) {
            request.body += label + std::to_string(i) + tld + "\n";
        }
        request.source = source;
        request.limit = 3s;  // an accepted bulk is left waiting while the next are sent
        return request;
    };
    const auto keys = [&](const std::string& pattern) {
        return s_redis->command(
            {"EVAL", "return tostring(#redis.call('KEYS', ARGV[1]))", "0", pattern});
    };
    // The first instance holds the claims of 25 names (the registry keeps their answers back)
    // and has heard the .net registry's 429 with its Retry-After of two minutes.
    auto holder = std::async(std::launch::async, [&] {
        ApiRequest request = bulk("holdq", ".com", "127.0.0.5");
        request.limit = 10s;
        return apiExchange(first.port(), request);
    });
    EXPECT_EQ(apiGet(first.port(), "/v1/check?name=limitq.net").status, 503);
    ASSERT_TRUE(
        waitUntil([&] { return keys("queued:claim:holdq*") == std::to_string(kNames); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return keys("queued:backoff:*") == "1"; }, 5s));

    struct Row {
        const char* what;
        const char* label;
        const char* tld;
        const char* source;
    };
    constexpr Row kRows[] = {
        {"waiting on another instance's claims", "holdq", ".com", "127.0.0.6"},
        {"waiting out another instance's back-off", "laterq", ".net", "127.0.0.7"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        std::vector<std::future<ApiAnswer>> posted;
        long long names = metric(second, "domainreg_bulk_names_total");
        for (int b = 0; b < 3; ++b) {
            posted.push_back(
                std::async(std::launch::async, [&, request = bulk(row.label, row.tld, row.source)] {
                    return apiExchange(second.port(), request);
                }));
            // Each bulk is read and counted before the next is sent.
            names += kNames;
            ASSERT_TRUE(waitUntil(
                [&] { return metric(second, "domainreg_bulk_names_total") >= names; }, 5s));
        }
        const ApiAnswer third = posted[2].get();
        EXPECT_EQ(third.status, 429);
        EXPECT_FALSE(third.header("retry-after").empty());
        for (int b = 0; b < 2; ++b) {
            const ApiAnswer accepted = posted[b].get();  // its names still waited at its end
            EXPECT_NE(accepted.status, 429);
            EXPECT_NE(accepted.header("content-type").find("ndjson"), std::string::npos);
        }
    }
    holder.wait();
}

INSTANTIATE_TEST_SUITE_P(Rows, ProxyProtocol, ::testing::Values("send-proxy", "send-proxy-v2"),
                         [](const auto& info) {
                             return std::string(info.param) == "send-proxy" ? "Text" : "Binary";
                         });

// One way for Redis to fail, and how it is put right.
struct Fault {
    const char* what;  // also starts the labels asked

    std::function<void(RedisServer&)> make;
    std::function<void(RedisServer&)> mend;
};

void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.what;
}

class RedisFault : public FleetTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(RedisFault, ChecksAreStillAnsweredInTimeAndTheFleetSharesAgainAfter) {
    const Fault& fault = GetParam();
    ASSERT_TRUE(sharesAgain(std::string(fault.what) + "-before"));
    const long long failuresBefore = fleetMetric("domainreg_shared_cache_failures_total");
    fault.make(*s_redis);
    const Round during = askTwice(s_fleet->port(), labels(std::string(fault.what) + "-", 30));
    EXPECT_EQ(during.answered, 60);
    EXPECT_EQ(during.wrong, 0);
    EXPECT_LT(during.slowest, kLookupLimit + kSharedTimeout + kSlack);
    EXPECT_GT(fleetMetric("domainreg_shared_cache_failures_total"), failuresBefore);
    std::printf("[ %s ] slowest check %lld ms\n", fault.what,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(during.slowest).count()));
    fault.mend(*s_redis);

    ASSERT_TRUE(sharesAgain(std::string(fault.what) + "-again"));
    const auto names = labels(std::string(fault.what) + "-after", 30);
    const Round after = askTwice(s_fleet->port(), names);
    EXPECT_EQ(after.answered, 60);
    EXPECT_EQ(after.registryRequests, names.size());
}

const Fault kFaults[] = {
    {"killed", [](RedisServer& redis) { redis.kill(); }, [](RedisServer& redis) { redis.start(); }},
    {"paused", [](RedisServer& redis) { redis.signal(SIGSTOP); },
     [](RedisServer& redis) { redis.signal(SIGCONT); }},
    {"full",
     [](RedisServer& redis) {
         redis.command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
         redis.command({"CONFIG", "SET", "maxmemory", "1"});
     },
     [](RedisServer& redis) {
         redis.command({"CONFIG", "SET", "maxmemory", "0"});
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, RedisFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.what); });

// A stored value this build cannot read is passed over, looked up and overwritten.
TEST_F(FleetTest, AValueThatDoesNotParseIsOverwritten) {
    struct Row {
        const char* label;
        std::vector<std::string> plant;  // the command that puts it there
    };
    const Row rows[] = {
        {"wrongtype", {"HSET", "domainreg:answer:wrongtype.com", "f", "v"}},
        {"garbage", {"SET", "domainreg:answer:garbage.com", "not json"}},
        {"newer", {"SET", "domainreg:answer:newer.com", R"({"v":99,"verdict":"registered"})"}},
        {"noverdict", {"SET", "domainreg:answer:noverdict.com", R"({"v":1})"}},
        // Values of the right shape but the wrong types or contents once stopped every
        // instance that read them.
        {"textversion", {"SET", "domainreg:answer:textversion.com", R"({"v":"1"})"}},
        {"nullversion", {"SET", "domainreg:answer:nullversion.com", R"({"v":null})"}},
        {"escapes",
         {"SET", "domainreg:answer:escapes.com",
          R"({"v":1,"verdict":"registered","host":"rdap.example","checkedAt":1,)"
          R"("expiresAt":99999999999999,"details":{"registrar":"[2J
Evil"}})"}},
        {"huge",
         {"SET", "domainreg:answer:huge.com",
          R"({"v":1,"verdict":"registered","host":"rdap.example","checkedAt":1,)"
          R"("expiresAt":99999999999999,"details":{"registrar":")" +
              std::string(1 << 20, 'x') + R"("}})"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        s_redis->command(row.plant);
        const std::size_t before = s_rdap->requests().size();
        const Answer answer = ask(s_fleet->port(), row.label, kCom);
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find(domainreg::gbk::kNotRegisteredMarker), std::string::npos);
        EXPECT_EQ(s_rdap->requests().size(), before + 1);
        const std::string stored = s_redis->command({"GET", row.plant[1]});
        EXPECT_NE(stored.find(R"("v":1)"), std::string::npos) << stored;
        EXPECT_NE(stored.find(R"("verdict":"free")"), std::string::npos) << stored;
    }
}

// An instance that dies is taken out by HAProxy's health check; the rest answer everything.
TEST_F(FleetTest, AKilledInstanceIsTakenOutByTheHealthCheck) {
    Fleet fleet(s_dir, "kill", DOMAINREG_CHECKD_EXECUTABLE, daemonArgs(true));
    ::kill(fleet.daemons[1]->pid(), SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return fleet.serverStates()["d1"].starts_with("DOWN"); }, 10s));
    const Round round = askTwice(fleet.port(), labels("survivors", 30));
    EXPECT_EQ(round.answered, 60);
    EXPECT_EQ(round.wrong, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bulk checks and registry pacing across the fleet: claims that outlive a long queue, shared
// back-offs that bulk names wait out, and one interval for every instance.

namespace {

using nlohmann::json;

// Instances whose lookup limit (and so a claim's life) is shorter than a bulk's queue.
constexpr auto kShortLimit = 2s;
constexpr auto kPacedInterval = 200ms;
// How much earlier than the interval a paced request may reach the registry: the time between
// taking the fleet's permit and the request's arrival differs a little from one to the next.
constexpr auto kPacingTolerance = 15ms;

class FleetSharingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir =
            std::filesystem::temp_directory_path() / ("fleet-sharing-" + std::to_string(getpid()));
        std::filesystem::create_directories(s_dir);
        s_pki = new TestPki;
        // .com answers after a few milliseconds (one instance's share of a thousand names, one
        // at a time, then takes longer than the lookup limit); .org at once; .net with a 1 s
        // back-off for names starting "limit", else at once.
        s_quick = new RawServer(tlsServer(*s_pki, CertKind::Good, [](const RecordedRequest&) {
            return Script{Step::pause(6), Step::send(rdapReply(404, R"({"errorCode":404})"))};
        }));
        s_paced = new RawServer(tlsServer(*s_pki, CertKind::Good, [](const RecordedRequest&) {
            return Script{Step::send(rdapReply(404, R"({"errorCode":404})"))};
        }));
        s_limiting = new RawServer(tlsServer(*s_pki, CertKind::Good, [](const RecordedRequest& r) {
            return firstLabel(requestPath(r.bytes)).starts_with("limit")
                       ? Script{Step::send(rdapReply(429, "", "Retry-After: 1\r\n"))}
                       : Script{Step::send(rdapReply(404, R"({"errorCode":404})"))};
        }));
        s_redis = new RedisServer(s_dir);
        const std::string bootstrap =
            R"({"version":"1.0","publication":"2026-01-01T00:00:00Z","services":[)" +
            service("com", *s_quick) + "," + service("org", *s_paced) + "," +
            service("net", *s_limiting) + "]}";
        // The API answers for the balancer's address too, on whichever port it is given.
        const std::vector<std::string> args = {
            "--allowed-host",
            "127.0.0.1",
            "--rdap-bootstrap",
            writeFile(s_dir / "dns.json", bootstrap),
            "--cacert",
            s_pki->caFile(),
            "--lookup-timeout",
            std::to_string(std::chrono::seconds(kShortLimit).count()),
            "--per-registry",
            "1",
            "--registry-interval",
            "org=" + std::to_string(std::chrono::duration<double>(kPacedInterval).count()),
            "--shared-cache",
            s_redis->url(),
            "--shared-cache-timeout",
            "0.5",
            "--stream-heartbeat",  // a waiting bulk's client hears from it every second
            "1",
        };
        s_fleet = new Fleet(s_dir, "sharing", DOMAINREG_CHECKD_EXECUTABLE, args);
    }
    static void TearDownTestSuite() {
        delete s_fleet;
        delete s_redis;
        delete s_limiting;
        delete s_paced;
        delete s_quick;
        delete s_pki;
        std::filesystem::remove_all(s_dir);
    }

    static std::string service(const std::string& tld, const RawServer& server) {
        return R"([[")" + tld + R"("],["https://127.0.0.1:)" + std::to_string(server.port()) +
               R"(/rdap/"]])";
    }

    // How often `server` was asked each name's first label since request `from`.
    static std::map<std::string, int> askedSince(const RawServer& server, std::size_t from) {
        std::map<std::string, int> asked;
        const auto requests = server.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            ++asked[firstLabel(requestPath(requests[i].bytes))];
        }
        return asked;
    }

    // The verdict of each line of a bulk answer, by input; "?" for a line without one.
    static std::map<std::string, std::string> verdicts(const ApiAnswer& answer) {
        std::map<std::string, std::string> seen;
        for (const std::string& line : ndjsonLines(answer.body)) {
            const json object = json::parse(line, nullptr, false);
            if (object.is_object() && object.contains("event")) {
                continue;  // not an answer
            }
            const std::string input = object.is_object() ? object.value("input", "") : line;
            seen[input] = object.is_object() ? object.value("verdict", "?") : "?";
        }
        return seen;
    }

    // The bulks posted at once, bulk i to ports[i]; their answers in the same order.
    static std::vector<ApiAnswer> postAtOnce(const std::vector<json>& bulks,
                                             const std::vector<int>& ports) {
        std::vector<ApiAnswer> answers(bulks.size());
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < bulks.size(); ++i) {
            clients.emplace_back([&, i] { answers[i] = apiPost(ports[i], bulks[i].dump()); });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        return answers;
    }

    static inline std::filesystem::path s_dir;
    static inline TestPki* s_pki = nullptr;
    static inline RawServer* s_quick = nullptr;
    static inline RawServer* s_paced = nullptr;
    static inline RawServer* s_limiting = nullptr;
    static inline RedisServer* s_redis = nullptr;
    static inline Fleet* s_fleet = nullptr;
};

// A shared store of this process's own against a Redis of its own.
class SharedStoreOnRedis : public ::testing::Test {
protected:
    SharedStoreOnRedis() : dir(makeDir()), redis(dir) {
        std::string error;
        config.endpoint = *domainreg::registry::parseSharedEndpoint(redis.url(), &error);
        config.timeout = 500ms;
    }
    ~SharedStoreOnRedis() override {
        redis.kill();
        std::filesystem::remove_all(dir);
    }

    static std::filesystem::path makeDir() {
        const auto dir =
            std::filesystem::temp_directory_path() / ("fleet-store-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }

    std::filesystem::path dir;
    RedisServer redis;
    domainreg::registry::SharedStoreConfig config;
};

// A claim is renewed while its lookup lasts, however much longer than its life that is, and
// lapses within its life once the instance holding it is gone.
TEST_F(SharedStoreOnRedis, ClaimsAreKeptWhileHeldAndLapseWithTheirHolder) {
    constexpr auto kLife = 300ms;
    const auto claimKey = [](const std::string& name) { return "domainreg:claim:" + name; };
    const auto held = [&](const std::string& name) {
        return !redis.command({"GET", claimKey(name)}).empty();
    };
    {
        domainreg::registry::SharedStore store(config, {});
        std::atomic<int> claimed{0};
        for (const char* name : {"kept.com", "orphan.com"}) {
            store.fetchOrClaim(name, "", kLife, [&](const auto& fetch) {
                claimed += fetch.status == domainreg::registry::SharedStore::Status::Claimed;
            });
        }
        ASSERT_TRUE(waitUntil([&] { return claimed == 2; }, 2s));
        std::this_thread::sleep_for(3 * kLife);
        EXPECT_TRUE(held("kept.com"));
        EXPECT_TRUE(held("orphan.com"));
        store.release("kept.com");
        EXPECT_TRUE(waitUntil([&] { return !held("kept.com"); }, 1s));
        store.shutdown();  // the instance goes; "orphan.com" is not released
    }
    EXPECT_TRUE(held("orphan.com"));
    const auto gone = Clock::now();
    EXPECT_TRUE(waitUntil([&] { return !held("orphan.com"); }, 2s));
    EXPECT_LT(Clock::now() - gone, kLife + 100ms);
}

// A registry's turn is one instance's for the interval; another asking meanwhile is told how
// long to wait, and with Redis away every instance is told to go ahead (and keeps the interval
// alone).
TEST_F(SharedStoreOnRedis, TurnsAreTheFleetsAndGoAheadWithoutRedis) {
    domainreg::registry::SharedStore first(config, {}), second(config, {});
    const auto waitFor = [](domainreg::registry::SharedStore& store,
                            std::chrono::milliseconds life = 300ms) {
        auto wait = std::make_shared<std::atomic<long long>>(-1);
        store.pace("rdap.example", life, life,
                   [wait](std::chrono::milliseconds told) { wait->store(told.count()); });
        EXPECT_TRUE(waitUntil([&] { return wait->load() >= 0; }, 3s));
        return std::chrono::milliseconds(wait->load());
    };
    EXPECT_EQ(waitFor(first), 0ms);
    EXPECT_EQ(waitFor(first), 0ms);  // given, not used yet: given again
    const auto left = waitFor(second);
    EXPECT_GT(left, 0ms);
    EXPECT_LE(left, 300ms);
    std::this_thread::sleep_for(left);
    EXPECT_EQ(waitFor(second), 0ms);

    // Once its request went out, a turn ends the interval after that, for its holder too; the
    // others cannot end it.
    const std::string turn = "domainreg:turn:rdap.example";
    const auto used = [&] { return redis.command({"GET", turn}).rfind("used:", 0) == 0; };
    redis.command({"DEL", turn});
    EXPECT_EQ(waitFor(second, 10s), 0ms);
    first.turnUsed("rdap.example", 5s);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(used());
    second.turnUsed("rdap.example", 2s);
    EXPECT_TRUE(waitUntil(used, 3s));
    const auto ending = std::stoll(
        redis.command({"EVAL", "return tostring(redis.call('PTTL', KEYS[1]))", "1", turn}));
    EXPECT_GT(ending, 1000);
    EXPECT_LE(ending, 2000);
    EXPECT_GT(waitFor(second, 5s), 1000ms);
    EXPECT_GT(waitFor(first, 5s), 1000ms);
    EXPECT_EQ(waitFor(first, 200ms), 200ms);  // asked again within the interval at the latest

    redis.kill();
    EXPECT_EQ(waitFor(first), 0ms);
}

// A thousand names in six overlapping bulks sent at once through HAProxy, so that each name
// reaches two instances or more at about the same time, and waits in a queue longer than the
// lookup limit: the registry is asked each name once, and every line has its verdict.
TEST_F(FleetSharingTest, ABulkSplitOverTheFleetAsksEachNameOnce) {
    constexpr int kNames = 1000, kBulks = 6;
    const std::size_t before = s_quick->requests().size();
    std::vector<json> bulks(kBulks, json::array());
    std::vector<std::map<std::string, std::string>> expected(kBulks);
    for (int b = 0; b < kBulks; ++b) {
        for (int k = 0; k < kNames; ++k) {
            // Each bulk in an order of its own; each name in four bulks of the six.
            const int i = (b % 2 ? kNames - 1 - k : k + b * 137) % kNames;
            if ((i + b) % 3 != 0) {
                const std::string name = "bulk" + std::to_string(i) + ".com";
                bulks[b].push_back(name);
                expected[b][name] = "free";
            }
        }
    }
    const auto start = Clock::now();
    const std::vector<ApiAnswer> answers =
        postAtOnce(bulks, std::vector<int>(bulks.size(), s_fleet->port()));
    const auto took = Clock::now() - start;
    for (int b = 0; b < kBulks; ++b) {
        SCOPED_TRACE("bulk " + std::to_string(b));
        EXPECT_EQ(answers[b].status, 200);
        EXPECT_EQ(verdicts(answers[b]), expected[b]);
    }
    const auto asked = askedSince(*s_quick, before);
    EXPECT_EQ(asked.size(), std::size_t{kNames});
    const auto twice = std::count_if(asked.begin(), asked.end(),
                                     [](const auto& entry) { return entry.second != 1; });
    EXPECT_EQ(twice, 0);
    std::printf("[ bulk ] %d names in %d bulks over the fleet: %lld ms\n", kNames, kBulks,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// `--registry-interval` holds across the fleet: bulks sent at once to each instance itself
// reach the registry one interval apart, not one interval apart per instance.
TEST_F(FleetSharingTest, ARegistrysIntervalHoldsAcrossTheFleet) {
    constexpr int kPerInstance = 3;
    const std::size_t before = s_paced->requests().size();
    std::vector<json> bulks(Fleet::kInstances, json::array());
    for (int d = 0; d < Fleet::kInstances; ++d) {
        for (int i = 0; i < kPerInstance; ++i) {
            bulks[d].push_back("paced" + std::to_string(d) + "x" + std::to_string(i) + ".org");
        }
    }
    std::vector<int> ports;
    for (const auto& daemon : s_fleet->daemons) {
        ports.push_back(daemon->port());
    }
    const std::vector<ApiAnswer> answers = postAtOnce(bulks, ports);
    for (const ApiAnswer& answer : answers) {
        for (const auto& [input, verdict] : verdicts(answer)) {
            EXPECT_EQ(verdict, "free") << input;
        }
    }
    const auto requests = s_paced->requests();
    ASSERT_EQ(requests.size() - before, std::size_t{Fleet::kInstances * kPerInstance});
    auto shortest = Clock::duration::max();
    for (std::size_t i = before + 1; i < requests.size(); ++i) {
        const auto gap = requests[i].at - requests[i - 1].at;
        shortest = std::min(shortest, gap);
        EXPECT_GE(gap, kPacedInterval - kPacingTolerance)
            << "request " << i - before << " came "
            << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
            << " ms after the one before";
    }
    std::printf("[ paced ] shortest gap %lld ms for an interval of %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count()),
                static_cast<long long>(kPacedInterval.count()));
}

// A claim no instance made (no life, another type) holds its name only for a claim's life: a
// bulk name waiting on it is then looked up, not left waiting for good.
TEST_F(FleetSharingTest, AClaimThatWouldNeverEndIsGivenALife) {
    s_redis->command({"SET", "domainreg:claim:stuck0.org", "someone"});
    s_redis->command({"HSET", "domainreg:claim:stuck1.org", "f", "v"});
    ApiRequest request;
    request.method = "POST";
    request.target = "/v1/check";
    request.headers = {"Content-Type: text/plain"};
    request.body = "stuck0.org\nstuck1.org\n";
    request.limit = kShortLimit * 4;
    const ApiAnswer answer = apiExchange(s_fleet->daemons[0]->port(), request);
    EXPECT_EQ(verdicts(answer), (std::map<std::string, std::string>{
                                    {"stuck0.org", "free"},
                                    {"stuck1.org", "free"},
                                }));
}

// A rate limit one instance heard holds the registry for the fleet: a single check elsewhere is
// answered unknown at once, bulk names elsewhere wait for the back-off's end and are then
// answered; a bulk name that keeps meeting limits is never given up while its client waits.
TEST_F(FleetSharingTest, BulkNamesWaitOutABackOffAnotherInstanceHeard) {
    const std::size_t before = s_limiting->requests().size();
    const ApiAnswer first = apiGet(s_fleet->daemons[0]->port(), "/v1/check?name=limit0.net");
    EXPECT_EQ(first.status, 503);
    const auto heard = Clock::now();

    ApiAnswer bulk;
    std::thread client([&] {
        ApiRequest request;
        request.method = "POST";
        request.target = "/v1/check";
        request.headers = {"Content-Type: application/json"};
        request.body = json{"later0.net", "later1.net", "limit1.net"}.dump();
        std::string received;
        // Leaves once the other names are answered and the limited one was asked again.
        request.onData = [&](const std::string& piece) {
            received += piece;
            return received.find("\"input\":\"later0.net\"") == std::string::npos ||
                   received.find("\"input\":\"later1.net\"") == std::string::npos ||
                   askedSince(*s_limiting, before)["limit1"] < 3;
        };
        bulk = apiExchange(s_fleet->daemons[1]->port(), request);
    });
    const auto singleAsked = Clock::now();
    const ApiAnswer single = apiGet(s_fleet->daemons[2]->port(), "/v1/check?name=now0.net");
    const auto singleTook = Clock::now() - singleAsked;
    client.join();

    EXPECT_EQ(single.status, 503);
    EXPECT_FALSE(single.header("retry-after").empty());
    EXPECT_LT(singleTook, 500ms);
    EXPECT_EQ(verdicts(bulk), (std::map<std::string, std::string>{
                                  {"later0.net", "free"},
                                  {"later1.net", "free"},
                              }));
    auto asked = askedSince(*s_limiting, before);
    EXPECT_GE(asked["limit1"], 3);
    asked.erase("limit1");
    EXPECT_EQ(asked, (std::map<std::string, int>{{"later0", 1}, {"later1", 1}, {"limit0", 1}}));
    // Nothing but the first request reached the registry within its Retry-After.
    const auto requests = s_limiting->requests();
    for (std::size_t i = before + 1; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].at - heard, 1s - kPacingTolerance)
            << firstLabel(requestPath(requests[i].bytes));
    }
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// The shipped HAProxy configuration in front of an instance whose bulk names wait out a
// registry's Retry-After of 40 s: the stream's heartbeats keep it through the balancer's
// time-outs, and every name is answered. Slow (40 s): one case.

namespace {

using nlohmann::json;

// The shipped file, listening on `port` and balancing to the one instance at `instancePort`;
// its time-outs as they are.
std::string shippedHaproxyConfig(int port, int instancePort) {
    std::ifstream in(DOMAINREG_SHIPPED_HAPROXY_CFG);
    std::string config;
    bool serverWritten = false;
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(' ');
        const std::string text = first == std::string::npos ? "" : line.substr(first);
        if (text.starts_with("maxconn ")) {
            line = "    maxconn 4000";  // within a test machine's descriptor limit
        } else if (text.starts_with("bind ")) {
            line = "    bind 127.0.0.1:" + std::to_string(port);
        } else if (text.starts_with("server ")) {
            if (serverWritten) {
                continue;
            }
            line = "    server checkd1 127.0.0.1:" + std::to_string(instancePort);
            serverWritten = true;
        }
        config += line + '\n';
    }
    return config;
}

TEST(ShippedHaproxy, KeepsABulkStreamWhileItsNamesWaitOutARetryAfter) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("shipped-haproxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    TestPki pki;
    // The first requests meet a 429 asking for 40 s; later ones are answered.
    auto asked = std::make_shared<std::atomic<int>>(0);
    RawServer registry(tlsServer(pki, CertKind::Good, [asked](const RecordedRequest&) {
        return ++*asked <= 3 ? Script{Step::send(rdapReply(429, "", "Retry-After: 40\r\n"))}
                             : Script{Step::send(rdapReply(404, R"({"errorCode":404})"))};
    }));
    const std::string bootstrap =
        R"({"version":"1.0","publication":"2026-01-01T00:00:00Z","services":[[["net"],["https://127.0.0.1:)" +
        std::to_string(registry.port()) + R"(/rdap/"]]]})";
    DaemonProcess instance(
        DOMAINREG_CHECKD_EXECUTABLE,
        {"--rdap-bootstrap", writeFile(dir / "dns.json", bootstrap), "--cacert", pki.caFile(),
         "--trusted-proxy", "127.0.0.1", "--allowed-host", "127.0.0.1"});
    const int port = closedPort();
    ServerProcess haproxy(
        HAPROXY_EXECUTABLE,
        {"-db", "-f", writeFile(dir / "haproxy.cfg", shippedHaproxyConfig(port, instance.port()))},
        port, dir / "haproxy.log");
    ASSERT_TRUE(waitUntil([&] { return apiGet(port, "/healthz").status == 200; }, 10s));

    ApiRequest request;
    request.method = "POST";
    request.target = "/v1/check";
    request.headers = {"Content-Type: application/json"};
    request.body = json{"wait0.net", "wait1.net", "wait2.net"}.dump();
    request.limit = 90s;
    const auto start = Clock::now();
    const ApiAnswer answer = apiExchange(port, request);
    const auto took = Clock::now() - start;

    EXPECT_EQ(answer.status, 200);
    EXPECT_GE(took, 39s);
    std::map<std::string, std::string> verdicts;
    int heartbeats = 0;
    std::vector<json> waits;
    for (const std::string& line : ndjsonLines(answer.body)) {
        const json object = json::parse(line, nullptr, false);
        ASSERT_TRUE(object.is_object()) << line;
        if (object.value("event", "") == "heartbeat") {
            ++heartbeats;
        } else if (object.value("event", "") == "wait") {
            waits.push_back(object);
        } else {
            verdicts[object.value("input", "")] = object.value("verdict", "");
        }
    }
    EXPECT_EQ(verdicts, (std::map<std::string, std::string>{
                            {"wait0.net", "free"}, {"wait1.net", "free"}, {"wait2.net", "free"}}))
        << answer.body;
    EXPECT_GE(heartbeats, 2) << answer.body;
    ASSERT_FALSE(waits.empty()) << answer.body;
    EXPECT_EQ(waits.front().value("registry", ""), "127.0.0.1");
    EXPECT_EQ(waits.front().value("waiting", 0), 3);
    EXPECT_GE(waits.front().value("seconds", 0), 30);
    std::filesystem::remove_all(dir);
}

}  // namespace
