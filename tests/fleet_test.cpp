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
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/check.h"
#include "core/gbk.h"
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
            const std::string text = httpGet(daemon->base() + "/metrics");
            if (const auto at = text.find("\n" + name + " "); at != std::string::npos) {
                sum += std::stoll(text.substr(at + name.size() + 2));
            }
        }
        return sum;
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
