// Check services sharing one Redis (--shared-cache), all real processes on loopback against the
// tests' fake registry: a check the shared cache answers against one the local cache answers,
// registry requests per distinct name across three instances behind HAProxy in round-robin,
// an uncached check while Redis is paused against the same check without the shared cache, and
// the commands Redis runs for names of a bulk waiting on another instance's claims.

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/goals.h"
#include "tests/support/apiclient.h"
#include "tests/support/checkservice.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/fleet.h"
#include "tests/support/rawserver.h"
#include "tests/support/testpki.h"

using namespace domainreg::bench;
using namespace testing_support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kComRow = 0;  // the suffix table's "com"
// Goals 1 and 3: rounds of sequential checks, each side once per round in alternating order.
constexpr int kRounds = 15;
constexpr int kChecksPerRound = 100;
// Goal 2.
constexpr int kNames = 300;
constexpr int kClients = 16;
// Goal 3: the default time-out of the shared cache.
constexpr double kSharedTimeoutMs = 50;
// Goal 4: names waiting, how long they settle first, how long Redis is watched.
constexpr int kWaiting = 1000;
constexpr auto kSettle = 2s;
constexpr auto kWatched = 5s;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// The tests' fake "com" registry (everything not registered), Redis and a place for files.
struct Setup {
    Setup()
        : dir(std::filesystem::temp_directory_path() /
              ("fleet-bench-" + std::to_string(::getpid()))),
          made(std::filesystem::create_directories(dir)),
          com(tlsServer(pki, CertKind::Good,
                        [](const RecordedRequest&) {
                            return Script{Step::send(rdapReply(404, R"({"errorCode":404})"))};
                        })),
          redis(dir) {}
    ~Setup() { std::filesystem::remove_all(dir); }

    std::vector<std::string> args(bool shared, std::vector<std::string> extra = {}) const {
        const std::string bootstrap =
            R"({"version":"1.0","publication":"2026-01-01T00:00:00Z","services":[[["com"],["https://127.0.0.1:)" +
            std::to_string(com.port()) + R"(/rdap/"]]]})";
        std::vector<std::string> all = {"--rdap-bootstrap", writeFile(dir / "dns.json", bootstrap),
                                        "--cacert",         pki.caFile(),
                                        "--per-registry",   "16"};
        if (shared) {
            all.insert(all.end(), {"--shared-cache", redis.url()});
        }
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    std::unique_ptr<DaemonProcess> daemon(bool shared, std::vector<std::string> extra = {}) const {
        return std::make_unique<DaemonProcess>(DOMAINREG_CHECKD_EXECUTABLE,
                                               args(shared, std::move(extra)));
    }

    std::filesystem::path dir;
    bool made;
    TestPki pki;
    RawServer com;
    RedisServer redis;
};

// One side of a comparison: each call times `kChecksPerRound` sequential checks of
// `label(i)` and adds their microseconds to `times`; false when one is not answered 200.
std::function<bool(std::vector<double>&)> side(CheckClient& client, int port,
                                               std::function<std::string(int)> label) {
    return [&client, port, label = std::move(label)](std::vector<double>& times) {
        for (int i = 0; i < kChecksPerRound; ++i) {
            const auto start = Clock::now();
            if (client.ask(port, label(i), kComRow).status != 200) {
                return false;
            }
            times.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return true;
    };
}

// Rounds of both sides in alternating order; false when a check failed.
bool alternate(const std::function<bool(std::vector<double>&)>& first,
               const std::function<bool(std::vector<double>&)>& second, std::vector<double>& a,
               std::vector<double>& b) {
    for (int round = 0; round < kRounds; ++round) {
        const bool ok = round % 2 == 0 ? first(a) && second(b) : second(b) && first(a);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Goal 1: a check answered from Redis (no local cache) / one answered from the local cache.
bool sharedHit(const Setup& setup) {
    const auto local = setup.daemon(false);
    const auto shared = setup.daemon(true, {"--cache-entries", "0"});
    CheckClient localClient, sharedClient;
    const auto same = [](int) { return std::string("cached"); };
    if (localClient.ask(local->port(), "cached", kComRow).status != 200 ||
        sharedClient.ask(shared->port(), "cached", kComRow).status != 200) {
        std::printf("GOAL 1  a first check failed; no figure\n");
        return false;
    }
    const std::size_t asked = setup.com.requests().size();
    std::vector<double> sharedTimes, localTimes;
    if (!alternate(side(sharedClient, shared->port(), same), side(localClient, local->port(), same),
                   sharedTimes, localTimes) ||
        setup.com.requests().size() != asked) {
        std::printf("GOAL 1  a check failed or asked the registry; no figure\n");
        return false;
    }
    std::printf("  shared-cache hit: median %.0f us; local-cache hit: median %.0f us\n",
                median(sharedTimes), median(localTimes));
    return reportFigure("1  check from Redis / check from the local cache (medians)",
                        median(sharedTimes) / median(localTimes), "", Bound::AtMost, 2);
}

// Goal 2: registry requests per distinct name, three instances behind HAProxy, each name asked
// twice at once.
bool requestsPerName(const Setup& setup) {
    Fleet fleet(setup.dir, "bench", DOMAINREG_CHECKD_EXECUTABLE, setup.args(true));
    const std::size_t before = setup.com.requests().size();
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            CheckClient client;
            for (int i; (i = next.fetch_add(1)) < 2 * kNames;) {
                if (client.ask(fleet.port(), "spread" + std::to_string(i / 2), kComRow).status !=
                    200) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    const auto asked = static_cast<double>(setup.com.requests().size() - before);
    if (failed.load() != 0) {
        std::printf("GOAL 2  %d checks failed; no figure\n", failed.load());
        return false;
    }
    std::printf("  %d names asked twice at once through HAProxy: %.0f registry requests\n", kNames,
                asked);
    return reportFigure("2  registry requests per distinct name, 3 instances round-robin",
                        asked / kNames, "", Bound::AtMost, 1.0);
}

// Goal 3: an uncached check with Redis paused, less the same check without the shared cache.
bool pausedRedis(Setup& setup) {
    const std::vector<std::string> uncached = {"--ttl-free", "0", "--ttl-registered", "0"};
    const auto plain = setup.daemon(false, uncached);
    const auto shared = setup.daemon(true, uncached);
    CheckClient plainClient, sharedClient;
    int serial = 0;
    const auto fresh = [&serial](int) { return "paused" + std::to_string(serial++); };
    if (plainClient.ask(plain->port(), fresh(0), kComRow).status != 200 ||
        sharedClient.ask(shared->port(), fresh(0), kComRow).status != 200) {
        std::printf("GOAL 3  a first check failed; no figure\n");
        return false;
    }
    setup.redis.signal(SIGSTOP);
    std::vector<double> sharedTimes, plainTimes;
    const bool ok = alternate(side(sharedClient, shared->port(), fresh),
                              side(plainClient, plain->port(), fresh), sharedTimes, plainTimes);
    setup.redis.signal(SIGCONT);
    if (!ok) {
        std::printf("GOAL 3  a check failed; no figure\n");
        return false;
    }
    std::printf("  uncached check, Redis paused: median %.0f us, slowest %.0f us\n",
                median(sharedTimes), *std::max_element(sharedTimes.begin(), sharedTimes.end()));
    std::printf("  uncached check, no shared cache: median %.0f us, slowest %.0f us\n",
                median(plainTimes), *std::max_element(plainTimes.begin(), plainTimes.end()));
    return reportFigure("3  check with Redis paused - without shared cache (medians)",
                        (median(sharedTimes) - median(plainTimes)) / 1000, " ms", Bound::AtMost,
                        kSharedTimeoutMs);
}

// Redis's count of the commands it has run (those inside scripts too); -1 when unknown.
long long commandsRun(const RedisServer& redis) {
    const std::string info = redis.command({"INFO", "stats"});
    constexpr std::string_view kField = "total_commands_processed:";
    const auto at = info.find(kField);
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + kField.size()));
}

// Goal 4: Redis commands per second while a bulk of 1 000 names waits on claims another
// instance holds (planted here with a life of their own, so that only the waiting is counted).
bool waitingLoad(const Setup& setup) {
    const auto waiter = setup.daemon(true);
    std::string body;
    for (int i = 0; i < kWaiting; ++i) {
        const std::string name = "waiting" + std::to_string(i) + ".com";
        setup.redis.command({"SET", "domainreg:claim:" + name, "another-instance", "PX", "60000"});
        body += name + "\n";
    }
    ApiRequest request;
    request.method = "POST";
    request.target = "/v1/check";
    request.headers = {"Content-Type: text/plain"};
    request.body = body;
    request.limit = 30s;
    ApiAnswer answer;
    std::thread client([&] { answer = apiExchange(waiter->port(), request); });
    std::this_thread::sleep_for(kSettle);
    const long long before = commandsRun(setup.redis);
    std::this_thread::sleep_for(kWatched);
    const long long after = commandsRun(setup.redis);
    // The claims go: the waiting names are claimed, looked up and answered.
    for (int i = 0; i < kWaiting; ++i) {
        setup.redis.command({"DEL", "domainreg:claim:waiting" + std::to_string(i) + ".com"});
    }
    client.join();
    const auto lines = ndjsonLines(answer.body);
    const auto answered = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("\"verdict\":\"free\"") != std::string::npos;
    });
    if (before < 0 || after < 0 || answer.status != 200 || answered != kWaiting) {
        std::printf("GOAL 4  the bulk was not answered (%ld of %d) or Redis not read; no figure\n",
                    static_cast<long>(answered), kWaiting);
        return false;
    }
    // Less the INFO that read the second count.
    const double perSecond =
        static_cast<double>(after - before - 1) / std::chrono::duration<double>(kWatched).count();
    std::printf("  %d names waiting: %.0f Redis commands in %lld s\n", kWaiting,
                static_cast<double>(after - before - 1),
                static_cast<long long>(std::chrono::seconds(kWatched).count()));
    return reportFigure("4  Redis commands per second per 1 000 names waiting on claims",
                        perSecond * 1000 / kWaiting, "", Bound::AtMost, 200);
}

// Commands Redis has run, those its scripts called counted one by one (commandstats).
long long callsRun(const RedisServer& redis) {
    const std::string info = redis.command({"INFO", "commandstats"});
    long long calls = 0;
    bool any = false;
    for (std::size_t at = info.find("calls="); at != std::string::npos;
         at = info.find("calls=", at + 6)) {
        calls += std::stoll(info.substr(at + 6));
        any = true;
    }
    return any ? calls : -1;
}

// Goal 4b: Redis calls per second (inside scripts too) while this instance holds the claims of
// a bulk of 1 000 names that wait for their registry's pace (one request per 30 s), watched
// over two and a half renewal rounds.
bool holdingLoad(const Setup& setup) {
    const auto holder = setup.daemon(true, {"--registry-interval", "com=30"});
    std::string body;
    for (int i = 0; i < kWaiting; ++i) {
        body += "held" + std::to_string(i) + ".com\n";
    }
    const std::string request =
        "POST /v1/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(holder->port()) +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    constexpr auto kHeldWatch = 30s;
    std::thread client([&] { rawExchange(holder->port(), request, kSettle + kHeldWatch + 2s); });
    std::this_thread::sleep_for(kSettle);
    const long long claims = std::stoll(
        "0" + setup.redis.command({"EVAL", "return tostring(#redis.call('KEYS', ARGV[1]))", "0",
                                   "domainreg:claim:held*"}));
    const long long before = callsRun(setup.redis);
    std::this_thread::sleep_for(kHeldWatch);
    const long long after = callsRun(setup.redis);
    client.join();
    if (before < 0 || after < 0 || claims < kWaiting / 2) {
        std::printf("GOAL 4b the claims were not held (%lld of %d) or Redis not read; no figure\n",
                    claims, kWaiting);
        return false;
    }
    const double perSecond =
        static_cast<double>(after - before - 1) / std::chrono::duration<double>(kHeldWatch).count();
    std::printf("  %lld claims held: %.0f Redis calls in %lld s\n", claims,
                static_cast<double>(after - before - 1),
                static_cast<long long>(std::chrono::seconds(kHeldWatch).count()));
    return reportFigure("4b Redis calls per second per 1 000 claims held for waiting names",
                        perSecond * 1000 / static_cast<double>(claims), "", Bound::AtMost, 200);
}

}  // namespace

int main(int argc, char** argv) {
    const auto wanted = [&](char goal) { return goalWanted(argc, argv, goal); };
    return runNumberedGoals("fleet_bench", [&] {
        bool allMet = true;
        Setup setup;
        if (wanted('1')) {
            std::printf("== 1  a check the shared cache answers\n");
            allMet = sharedHit(setup) && allMet;
        }
        if (wanted('2')) {
            std::printf("== 2  registry requests per name across the fleet\n");
            allMet = requestsPerName(setup) && allMet;
        }
        if (wanted('3')) {
            std::printf("== 3  an uncached check while Redis is paused\n");
            allMet = pausedRedis(setup) && allMet;
        }
        if (wanted('4')) {
            std::printf("== 4  Redis load of names waiting on another instance's claims\n");
            allMet = waitingLoad(setup) && allMet;
            std::printf("== 4b Redis load of claims held for names waiting their registry\n");
            allMet = holdingLoad(setup) && allMet;
        }
        return allMet;
    });
}
