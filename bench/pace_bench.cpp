// A bulk of .cn names through the real check service against a fake CNNIC WHOIS server that
// answers one query a second and gives its rate-limit reply to any sooner: the service learns
// the registry's pace by itself (no --registry-interval), and the bulk's wall time is compared
// with the least the registry's rate allows.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench/goals.h"
#include "tests/support/apiclient.h"
#include "tests/support/checkservice.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/rawserver.h"

using namespace domainreg::bench;
using namespace testing_support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kNames = 60;
constexpr double kRate = 1.0;   // queries a second the fake answers
constexpr double kGoal = 1.15;  // times names / rate

// CNNIC's replies (2025): a name not registered, and the answer to a query sent too soon.
constexpr const char* kFree = "No matching record.\r\n";
constexpr const char* kTooSoon = "Queried interval is too short.\r\n";

bool paceOfABulk() {
    struct Limit {
        std::mutex mutex;
        std::optional<Clock::time_point> last;
        int refused = 0;
    };
    auto limit = std::make_shared<Limit>();
    ServerOptions options;
    options.framing = Framing::Line;
    options.responder = [limit](const RecordedRequest&) {
        std::lock_guard lock(limit->mutex);
        const auto now = Clock::now();
        if (limit->last && now - *limit->last < std::chrono::duration<double>(1 / kRate)) {
            ++limit->refused;
            return Script{Step::send(kTooSoon), Step::close()};
        }
        limit->last = now;
        return Script{Step::send(kFree), Step::close()};
    };
    RawServer cnnic(std::move(options));
    DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE,
                         {"--whois", "cn=127.0.0.1:" + std::to_string(cnnic.port())});
    std::string body = "[";
    for (int i = 0; i < kNames; ++i) {
        body += (i ? ",\"" : "\"") + std::string("pace-bench-") + std::to_string(i) + ".cn\"";
    }
    body += "]";
    ApiRequest request;
    request.method = "POST";
    request.target = "/v1/check";
    request.headers = {"Content-Type: application/json"};
    request.body = body;
    request.limit = std::chrono::milliseconds(static_cast<long long>(kNames / kRate * 3000));
    const auto start = Clock::now();
    const ApiAnswer answer = apiExchange(daemon.port(), request);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int answered = 0;
    int unknown = 0;
    int events = 0;
    for (const std::string& line : ndjsonLines(answer.body)) {
        if (line.find("\"event\"") != std::string::npos) {
            ++events;
        } else if (line.find("\"verdict\":\"unknown\"") != std::string::npos) {
            ++unknown;
        } else {
            ++answered;
        }
    }
    std::printf(
        "  %d names: %d answered, %d unknown, %d event lines, %d refused by the "
        "registry, %.1f s\n",
        kNames, answered, unknown, events, limit->refused, seconds);
    const bool whole = answered == kNames && unknown == 0;
    return reportFigure("1  wall time of a .cn bulk at 1 query/s, in names / rate",
                        seconds / (kNames / kRate), "x", Bound::AtMost, kGoal) &&
           whole;
}

}  // namespace

int main(int argc, char** argv) {
    const auto wanted = [&](char goal) { return goalWanted(argc, argv, goal); };
    return runNumberedGoals("pace_bench", [&] {
        bool allMet = true;
        if (wanted('1')) {
            std::printf("== 1  a .cn bulk at a registry allowing one query a second\n");
            allMet = paceOfABulk() && allMet;
        }
        return allMet;
    });
}
