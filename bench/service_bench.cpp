// The check service (domainreg-checkd, run as a process) against bare baselines on loopback:
// cached checks per second against a bare libmicrohttpd server (wrk drives both), a check that
// asks the registry against a bare libcurl GET of the same RDAP answer, 1000 concurrent checks
// of one name, and cached-check latency while 500 lookups stall on one registry. The fake
// registries are the tests' own (tests/support); everything stays on 127.0.0.1.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/baremhdserver.h"
#include "bench/goals.h"
#include "core/check.h"
#include "registry/routing/routes.h"
#include "registry/routing/suffixdirectory.h"
#include "registry/text/names.h"
#include "service/pages.h"
#include "tests/support/apiclient.h"
#include "tests/support/checkservice.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/rawserver.h"
#include "tests/support/testpki.h"

using namespace domainreg;
using namespace domainreg::bench;
using namespace testing_support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kComRow = 0;  // the suffix table's "com"
constexpr const char* kCachedLabel = "example";
constexpr const char* kTakenLabel = "taken";

// Goal 1: wrk's rounds, each side once per round in alternating order.
constexpr int kThroughputRounds = 5;
constexpr const char* kWrkSeconds = "2";
constexpr const char* kWrkConnections = "50";  // below the per-client limit of 100
// Goal 2: rounds of sequential checks, each side once per round in alternating order.
constexpr int kLatencyRounds = 15;
constexpr int kChecksPerRound = 40;
// Goal 3.
constexpr int kCrowd = 1000;
constexpr int kCrowdAnswerMs = 2000;  // the registry holds its answer while the crowd arrives
// Goal 4.
constexpr int kStalled = 500;
constexpr int kStallRounds = 5;
constexpr int kCachedChecksPerPhase = 2000;
constexpr int kStallLookupSeconds = 8;
constexpr auto kSettle = 500ms;
// Goals 5 and 6: the JSON API's bulk checks.
constexpr int kBulkNames = 10000;
constexpr int kBulkRounds = 5;
// Goals 7 and 8: a bulk over four registries that each answer after 20 ms.
constexpr int kRegistryMs = 20;
constexpr int kBulkSlots = 4;
constexpr const char* kBulkTlds[] = {"com", "net", "org", "info"};

// Goal 9: connections each holding a bulk body of 1 MiB but its last byte, against the default
// bound on the bodies held at once.
constexpr int kHoldingBodies = 300;
constexpr std::size_t kHeldBody = 1 << 20;
constexpr long kDefaultBodyMemoryKiB = 64 * 1024;
// Goal 6b: the queued bulk's names spread over this many suffixes.
constexpr std::size_t kSpreadSuffixes = 200;
// Goals 10 and 11: start-ups of each side, and names routed in-process.
constexpr int kStartRounds = 9;
constexpr int kRoutedNames = 200000;
constexpr int kCachedChecks = 4000;
// The bundled RDAP table as it was: an 8-row excerpt of IANA's file.
constexpr const char* kEightRows = R"({"version":"1.0","services":[
  [["com"],["https://rdap.verisign.com/com/v1/"]],[["net"],["https://rdap.verisign.com/net/v1/"]],
  [["org"],["https://rdap.publicinterestregistry.org/rdap/"]],
  [["info"],["https://rdap.identitydigital.services/rdap/"]],[["biz"],["https://rdap.nic.biz/"]],
  [["tv"],["https://rdap.nic.tv/"]],[["cc"],["https://tld-rdap.verisign.com/cc/v1/"]],
  [["name"],["https://tld-rdap.verisign.com/name/v1/"]]]})";

// The service takes at most this many connections from one address, so a crowd comes from
// several loopback addresses (127.0.0.2 and up), as many users would.
constexpr int kPerSource = 100;
// Goal 9's bodies come from ten addresses.
constexpr int kBodiesPerSource = 30;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    if (user) {
        static_cast<std::string*>(user)->append(data, size * count);
    }
    return size * count;
}

// A kept handle for one URL; `caFile` for HTTPS with the test CA. Null when an option fails.
EasyPtr makeEasy(const std::string& url, const std::string& caFile = {}) {
    EasyPtr easy(curl_easy_init());
    CURL* h = easy.get();
    bool ok = h && curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr) == CURLE_OK;
    if (ok && !caFile.empty()) {
        ok = curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK;
    }
    return ok ? std::move(easy) : nullptr;
}

// One GET on a kept handle: the status, 0 on a transfer failure.
long perform(CURL* easy, std::string* body = nullptr) {
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        return 0;
    }
    return status;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

void printRange(const char* what, const std::vector<double>& values, const char* unit) {
    std::printf("  %-44s min %10.3f  median %10.3f  max %10.3f %s\n", what,
                *std::min_element(values.begin(), values.end()), median(values),
                *std::max_element(values.begin(), values.end()), unit);
}

// The label of the name in an RDAP request head ("GET /rdap/domain/taken.com HTTP/1.1").
std::string askedLabel(const std::string& head) {
    const std::size_t slash = head.find("/domain/");
    if (slash == std::string::npos) {
        return {};
    }
    const std::size_t start = slash + 8;
    return head.substr(start, head.find_first_of(". ", start) - start);
}

// The "com" registry: "taken" is registered, a label starting "crowd" is answered (not
// registered) only after kCrowdAnswerMs, every other name is not registered.
Script answerRdap(const RecordedRequest& request) {
    const std::string label = askedLabel(request.bytes);
    if (label == kTakenLabel) {
        return {Step::send(rdapReply(
            200, R"({"objectClassName":"domain","ldhName":"taken.com","status":["active"]})"))};
    }
    const Step notFound = Step::send(rdapReply(404, R"({"errorCode":404})"));
    if (label.starts_with("crowd")) {
        return {Step::pause(kCrowdAnswerMs), notFound};
    }
    return {notFound};
}

// A plain-HTTP registry that takes connections and requests and never answers: every lookup
// sent to it stalls until the service's own limit. It costs the benchmark nothing while
// connections sit there. (Plain HTTP keeps the test CA out: with --cacert the service parses
// its whole CA bundle for each new TLS connection, which would be the figure instead.)
class SilentRegistry {
public:
    SilentRegistry() {
        const auto listener = listenOnLoopback(0, 1024);
        m_fd = listener.fd;
        m_port = listener.port;
        m_thread = std::thread([this] { acceptLoop(); });
    }
    ~SilentRegistry() {
        m_stopping = true;
        m_thread.join();
        for (const int fd : m_accepted) {
            ::close(fd);
        }
        ::close(m_fd);
    }
    SilentRegistry(const SilentRegistry&) = delete;
    SilentRegistry& operator=(const SilentRegistry&) = delete;

    int port() const { return m_port; }
    int accepted() const { return m_count.load(); }

    // Closes the connections taken so far (the service has given up on them by then).
    void dropAll() {
        std::vector<int> taken;
        {
            std::lock_guard lock(m_mutex);
            taken.swap(m_accepted);
        }
        for (const int fd : taken) {
            ::close(fd);
        }
    }

private:
    void acceptLoop() {
        while (!m_stopping) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) {
                continue;
            }
            if (const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
                std::lock_guard lock(m_mutex);
                m_accepted.push_back(fd);
                ++m_count;
            }
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_count{0};
    std::mutex m_mutex;
    std::vector<int> m_accepted;
    std::thread m_thread;
};

// Many checks at once from several loopback addresses, driven by one curl multi handle on
// its own thread. wait() returns how many were answered with `expected`.
class CheckCrowd {
public:
    CheckCrowd(std::vector<std::string> urls, long expected)
        : m_urls(std::move(urls)), m_expected(expected) {
        m_thread = std::thread([this] { run(); });
    }
    ~CheckCrowd() { wait(); }
    CheckCrowd(const CheckCrowd&) = delete;
    CheckCrowd& operator=(const CheckCrowd&) = delete;

    int wait() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_answered;
    }

private:
    void run() {
        const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        std::vector<EasyPtr> handles;
        std::vector<std::string> sources;
        for (std::size_t i = 0; i < m_urls.size(); ++i) {
            sources.push_back("127.0.0." + std::to_string(2 + i / kPerSource));
        }
        for (std::size_t i = 0; i < m_urls.size(); ++i) {
            EasyPtr easy = makeEasy(m_urls[i]);
            if (!easy ||
                curl_easy_setopt(easy.get(), CURLOPT_INTERFACE, sources[i].c_str()) != CURLE_OK ||
                curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
                continue;
            }
            handles.push_back(std::move(easy));
        }
        for (int running = 1; running > 0;) {
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK ||
                curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) {
                break;
            }
        }
        for (const EasyPtr& easy : handles) {
            long status = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
            m_answered += status == m_expected ? 1 : 0;
            curl_multi_remove_handle(multi.get(), easy.get());
        }
    }

    std::vector<std::string> m_urls;
    long m_expected;
    int m_answered = 0;
    std::thread m_thread;
};

std::string checkUrl(const std::string& base, const std::string& label) {
    return base + requestUrl(label, kComRow, "");
}

// Everything the service is run against.
struct Fakes {
    TestPki pki;
    RawServer com;
    SilentRegistry silent;
    std::filesystem::path dir;

    Fakes() : com(comOptions()) {
        dir = std::filesystem::temp_directory_path() /
              ("service-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const auto base = [](const char* scheme, int port) {
            return std::string("[\"") + scheme + "://127.0.0.1:" + std::to_string(port) +
                   "/rdap/\"]";
        };
        std::ofstream(dir / "dns.json")
            << R"({"version":"1.0","publication":"2026-01-01T00:00:00Z","services":[)"
            << "[[\"com\"]," << base("https", com.port()) << "],[[\"net\"],"
            << base("http", silent.port()) << "]]}";
    }
    ~Fakes() { std::filesystem::remove_all(dir); }

    ServerOptions comOptions() {
        ServerOptions options;
        options.tls = pki.identity(CertKind::Good);
        options.responder = &answerRdap;
        return options;
    }

    std::unique_ptr<DaemonProcess> daemon(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--rdap-bootstrap", (dir / "dns.json").string(),
                                         "--cacert", pki.caFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<DaemonProcess>(DOMAINREG_CHECKD_EXECUTABLE, args);
    }

    int requestsFor(const std::string& label) const {
        const auto all = com.requests();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& request) {
            return askedLabel(request.bytes) == label;
        }));
    }
};

// wrk's requests per second at `url`, or -1 when a reply was not 2xx or wrk failed.
double wrkRate(const std::string& url) {
    const std::string command =
        std::string("wrk -t1 -c") + kWrkConnections + " -d" + kWrkSeconds + "s '" + url + "' 2>&1";
    FILE* wrk = ::popen(command.c_str(), "r");
    if (!wrk) {
        return -1;
    }
    double rate = -1;
    bool failures = false;
    char line[512];
    while (std::fgets(line, sizeof line, wrk)) {
        std::sscanf(line, " Requests/sec: %lf", &rate);
        failures = failures || std::strstr(line, "Non-2xx") || std::strstr(line, "Socket errors");
    }
    return ::pclose(wrk) == 0 && !failures ? rate : -1;
}

// Goal 1: cached checks per second, service / bare libmicrohttpd server, same page.
bool cachedThroughput(const DaemonProcess& cached) {
    const auto name = registry::makeDomainName(kCachedLabel, "com");
    const BareMhdServer bare(service::verdictPage(registry::Verdict::Free, name.domain),
                             "text/html; charset=GBK");
    const std::string serviceUrl = checkUrl(cached.base(), kCachedLabel);
    const std::string bareUrl = checkUrl(bare.base(), kCachedLabel);
    std::string servicePage;
    std::string barePage;
    const EasyPtr serviceEasy = makeEasy(serviceUrl);
    const EasyPtr bareEasy = makeEasy(bareUrl);
    if (bare.port() == 0 || perform(serviceEasy.get(), &servicePage) != 200 ||
        perform(bareEasy.get(), &barePage) != 200 || servicePage != barePage) {
        std::printf("GOAL 1  the service and the bare server do not give the same page\n");
        return false;
    }
    std::vector<double> serviceRates;
    std::vector<double> bareRates;
    std::vector<double> ratios;
    for (int round = 0; round < kThroughputRounds; ++round) {
        double service = 0;
        double plain = 0;
        if (round % 2 == 0) {
            service = wrkRate(serviceUrl);
            plain = wrkRate(bareUrl);
        } else {
            plain = wrkRate(bareUrl);
            service = wrkRate(serviceUrl);
        }
        std::printf("round %d: service %.0f/s, bare %.0f/s\n", round + 1, service, plain);
        if (service <= 0 || plain <= 0) {
            std::printf("GOAL 1  wrk failed or saw errors; no figure\n");
            return false;
        }
        serviceRates.push_back(service);
        bareRates.push_back(plain);
        ratios.push_back(service / plain);
    }
    printRange("service, cached checks", serviceRates, "/s");
    printRange("bare libmicrohttpd", bareRates, "/s");
    printRange("ratio of the round", ratios, "");
    return reportFigure("1  cached checks/s, service / bare libmicrohttpd (medians)",
                        median(serviceRates) / median(bareRates), "", Bound::AtLeast, 0.95);
}

// Goal 2: latency of a check the registry answers, service / bare GET of the same answer.
bool registryLatency(const DaemonProcess& uncached, const Fakes& fakes) {
    const EasyPtr service = makeEasy(checkUrl(uncached.base(), kTakenLabel));
    const EasyPtr direct =
        makeEasy("https://127.0.0.1:" + std::to_string(fakes.com.port()) + "/rdap/domain/taken.com",
                 fakes.pki.caFile());
    // The first of each sets up its connections (the service's to the registry included).
    if (perform(service.get()) != 200 || perform(direct.get()) != 200) {
        std::printf("GOAL 2  a first check failed; no figure\n");
        return false;
    }
    const int asked = fakes.requestsFor(kTakenLabel);
    const int connections = fakes.com.connections();
    std::vector<double> serviceTimes;
    std::vector<double> directTimes;
    const auto timeChecks = [](CURL* easy, std::vector<double>& times) {
        for (int i = 0; i < kChecksPerRound; ++i) {
            const auto start = Clock::now();
            if (perform(easy) != 200) {
                return false;
            }
            times.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return true;
    };
    for (int round = 0; round < kLatencyRounds; ++round) {
        const bool ok =
            round % 2 == 0
                ? timeChecks(service.get(), serviceTimes) && timeChecks(direct.get(), directTimes)
                : timeChecks(direct.get(), directTimes) && timeChecks(service.get(), serviceTimes);
        if (!ok) {
            std::printf("GOAL 2  a check failed; no figure\n");
            return false;
        }
    }
    // Every service check must have reached the registry, or the figure is of the cache.
    const int expected = asked + kLatencyRounds * kChecksPerRound * 2;
    if (fakes.requestsFor(kTakenLabel) != expected) {
        std::printf("GOAL 2  the registry was asked %d times, not %d; no figure\n",
                    fakes.requestsFor(kTakenLabel), expected);
        return false;
    }
    std::printf("  registry connections opened while timed: %d\n",
                fakes.com.connections() - connections);
    std::printf("  service check asking the registry: median %.0f us, p90 %.0f us\n",
                median(serviceTimes), percentile(serviceTimes, 0.9));
    std::printf("  bare libcurl GET of the same answer: median %.0f us, p90 %.0f us\n",
                median(directTimes), percentile(directTimes, 0.9));
    return reportFigure("2  registry check latency, service / bare curl GET (medians)",
                        median(serviceTimes) / median(directTimes), "", Bound::AtMost, 1.2);
}

// Goal 3: a crowd asking for one name that is not cached makes one registry request.
bool crowdOfOneName(const DaemonProcess& uncached, const Fakes& fakes) {
    const std::string label = "crowd" + std::to_string(::getpid());
    CheckCrowd crowd(std::vector<std::string>(kCrowd, checkUrl(uncached.base(), label)), 200);
    const int answered = crowd.wait();
    const int asked = fakes.requestsFor(label);
    std::printf("  %d of %d checks answered 200; the registry was asked %d time(s)\n", answered,
                kCrowd, asked);
    // Exactly one: none would mean the checks were answered without the registry.
    if (answered != kCrowd || asked == 0) {
        std::printf("GOAL 3  %d of %d checks answered, %d registry requests; no figure\n", answered,
                    kCrowd, asked);
        return false;
    }
    return reportFigure("3  registry requests for 1000 concurrent checks of one name", asked, "",
                        Bound::AtMost, 1);
}

// User and system CPU seconds the process `pid` has used so far, or -1.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    if (text.empty()) {
        return -1;
    }
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        ticks += index >= 14 ? std::stod(field) : 0;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `count` sequential cached checks on one kept connection; their latencies in microseconds.
std::vector<double> cachedLatencies(CURL* easy, int count) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (perform(easy) != 200) {
            return {};
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return times;
}

// Goal 4: cached-check p99 with 500 lookups stalled on one registry / with none.
bool latencyUnderStalls(const DaemonProcess& cached, SilentRegistry& silent) {
    const EasyPtr easy = makeEasy(checkUrl(cached.base(), kCachedLabel));
    cachedLatencies(easy.get(), 200);  // warm
    std::vector<double> calmP99;
    std::vector<double> stalledP99;
    for (int round = 0; round < kStallRounds; ++round) {
        const double calmStart = cpuSeconds(cached.pid());
        const std::vector<double> calm = cachedLatencies(easy.get(), kCachedChecksPerPhase);
        const double calmCpu = cpuSeconds(cached.pid()) - calmStart;
        std::vector<std::string> urls;
        for (int i = 0; i < kStalled; ++i) {
            urls.push_back(cached.base() +
                           requestUrl("stall" + std::to_string(round) + "x" + std::to_string(i), 1,
                                      ""));  // row 1: "net"
        }
        const int before = silent.accepted();
        CheckCrowd stalls(std::move(urls), 503);
        const bool allStalled = waitUntil([&] { return silent.accepted() - before >= kStalled; },
                                          std::chrono::seconds(kStallLookupSeconds - 3));
        const double stalledStart = cpuSeconds(cached.pid());
        std::this_thread::sleep_for(kSettle);  // the service parks the last ones
        const std::vector<double> stalled = cachedLatencies(easy.get(), kCachedChecksPerPhase);
        const double stalledCpu = cpuSeconds(cached.pid()) - stalledStart;
        const int stalledAtEnd = silent.accepted() - before;
        const int unknown = stalls.wait();
        silent.dropAll();
        if (calm.empty() || stalled.empty() || !allStalled || unknown != kStalled) {
            std::printf(
                "GOAL 4  round %d: %d lookups reached the registry, %d answered 503, "
                "cached checks %s; no figure\n",
                round + 1, stalledAtEnd, unknown,
                calm.empty() || stalled.empty() ? "failed" : "answered");
            return false;
        }
        calmP99.push_back(percentile(calm, 0.99));
        stalledP99.push_back(percentile(stalled, 0.99));
        std::printf(
            "round %d: cached check p50/p99 %.0f/%.0f us calm, %.0f/%.0f us with %d "
            "stalled; service CPU %.2f s calm, %.2f s stalled\n",
            round + 1, median(calm), calmP99.back(), median(stalled), stalledP99.back(),
            stalledAtEnd, calmCpu, stalledCpu);
    }
    printRange("cached check p99, none stalled", calmP99, "us");
    printRange("cached check p99, 500 stalled", stalledP99, "us");
    return reportFigure("4  cached check p99, 500 stalled / none stalled (medians)",
                        median(stalledP99) / median(calmP99), "", Bound::AtMost, 2.0);
}

// A JSON array of kBulkNames names "<prefix><i>.<tld>".
std::string bulkBody(const std::string& prefix, const char* tld) {
    std::string body = "[";
    for (int i = 0; i < kBulkNames; ++i) {
        body += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "." + tld + "\"";
    }
    return body + "]";
}

// Goal 5: names per second of a bulk of cached names / cached single checks per second of the
// window's page, one request each.
bool cachedBulkRate(const Fakes& fakes) {
    const auto daemon =
        fakes.daemon({"--ttl-free", "3600", "--per-registry", "16", "--lookup-timeout", "60",
                      "--bulk-max", std::to_string(kBulkNames)});
    const std::string body = bulkBody("cached-bulk", "com");
    const ApiAnswer first = apiPost(daemon->port(), body);  // fills the cache
    if (first.status != 200 || ndjsonLines(first.body).size() != kBulkNames) {
        std::printf("GOAL 5  the first bulk was not answered; no figure\n");
        return false;
    }
    const EasyPtr easy = makeEasy(checkUrl(daemon->base(), kCachedLabel));
    cachedLatencies(easy.get(), 200);  // warm, and cached
    std::vector<double> ratios;
    for (int round = 0; round < kBulkRounds; ++round) {
        const auto start = Clock::now();
        const ApiAnswer bulk = apiPost(daemon->port(), body);
        const double bulkSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::vector<double> singles = cachedLatencies(easy.get(), 2000);
        const auto lines = ndjsonLines(bulk.body);
        const bool allCached = std::all_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("\"source\":\"cache\"") != std::string::npos;
        });
        if (bulk.status != 200 || lines.size() != kBulkNames || !allCached || singles.empty()) {
            std::printf("GOAL 5  round %d: the bulk was not answered from the cache; no figure\n",
                        round + 1);
            return false;
        }
        double singleSeconds = 0;
        for (const double micros : singles) {
            singleSeconds += micros / 1e6;
        }
        const double bulkRate = kBulkNames / bulkSeconds;
        const double singleRate = static_cast<double>(singles.size()) / singleSeconds;
        ratios.push_back(bulkRate / singleRate);
        std::printf("round %d: bulk %.0f names/s, single cached checks %.0f/s\n", round + 1,
                    bulkRate, singleRate);
    }
    return reportFigure("5  cached bulk names per second / cached single checks per second",
                        median(ratios), "", Bound::AtLeast, 5.0);
}

// Resident bytes of the service per name of `body` (kBulkNames names) waiting for a registry
// that never answers.
double queuedBytesPerName(const DaemonProcess& daemon, const std::string& body) {
    apiPost(daemon.port(), R"(["warm.com"])");
    std::this_thread::sleep_for(kSettle);
    const long before = processUsage(daemon.pid()).rssKiB;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(daemon.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        "POST /v1/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon.port()) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    const bool sent = fd >= 0 &&
                      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(request.size());
    std::this_thread::sleep_for(2s);  // read, resolved and queued
    const long after = processUsage(daemon.pid()).rssKiB;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!sent || before < 0 || after < 0) {
        return -1;
    }
    std::printf("resident %ld KiB before, %ld KiB with %d names queued\n", before, after,
                kBulkNames);
    return (after - before) * 1024.0 / kBulkNames;
}

// Goal 6: resident bytes of the service per bulk name waiting for a registry that never
// answers (one request at a time, so all but one wait in the queue); all under one suffix, then
// spread over 200 TLDs that all lead to that registry.
bool queuedBulkMemory(const Fakes& fakes) {
    const std::vector<std::string> options = {
        "--per-registry", "1", "--lookup-timeout", "60", "--bulk-max", std::to_string(kBulkNames)};
    const auto daemon = fakes.daemon(options);
    const double one = queuedBytesPerName(*daemon, bulkBody("queued", "net"));  // the silent one

    std::vector<std::string> tlds;
    const registry::RdapBootstrap bundled = registry::RdapBootstrap::bundled();
    for (const auto& [tld, base] : bundled.bases()) {
        if (tld != "com" && tlds.size() < kSpreadSuffixes) {
            tlds.push_back(tld);
        }
    }
    std::string services =
        "[[\"com\"],[\"https://127.0.0.1:" + std::to_string(fakes.com.port()) + "/rdap/\"]],[[";
    for (std::size_t i = 0; i < tlds.size(); ++i) {
        services += (i ? ",\"" : "\"") + tlds[i] + "\"";
    }
    services += "],[\"http://127.0.0.1:" + std::to_string(fakes.silent.port()) + "/rdap/\"]]";
    const std::string bootstrap = (fakes.dir / "spread.json").string();
    std::ofstream(bootstrap) << R"({"version":"1.0","services":[)" << services << "]}";
    std::vector<std::string> args = {"--rdap-bootstrap", bootstrap, "--cacert", fakes.pki.caFile()};
    args.insert(args.end(), options.begin(), options.end());
    DaemonProcess spreadDaemon(DOMAINREG_CHECKD_EXECUTABLE, args);
    std::string body = "[";
    for (int i = 0; i < kBulkNames; ++i) {
        body += (i ? ",\"" : "\"") + std::string("queued") + std::to_string(i) + "." +
                tlds[static_cast<std::size_t>(i) % tlds.size()] + "\"";
    }
    body += "]";
    const double spread = queuedBytesPerName(spreadDaemon, body);
    if (one < 0 || spread < 0) {
        std::printf("GOAL 6  the bulk could not be sent; no figure\n");
        return false;
    }
    const bool oneMet =
        reportFigure("6  resident bytes per queued bulk name", one, "B", Bound::AtMost, 512);
    const bool spreadMet =
        reportFigure("6b resident bytes per queued bulk name, names over 200 suffixes", spread, "B",
                     Bound::AtMost, 512);
    return oneMet && spreadMet;
}

// Goal 9: start-up to the first answer, and resident memory then, with the whole bundled
// routing tables / with the 8-row RDAP table the service once bundled. The first answer is an
// override's, so that nothing leaves loopback.
bool startupWithTables(const Fakes& fakes) {
    const std::string overrides = (fakes.dir / "overrides.txt").string();
    std::ofstream(overrides) << "example.com registered\n";
    const std::string eight = (fakes.dir / "eight.json").string();
    std::ofstream(eight) << kEightRows;
    const std::vector<std::string> sides[] = {
        {"--overrides", overrides},
        {"--overrides", overrides, "--rdap-bootstrap", eight},
    };
    std::vector<double> startMs[2], residentKiB[2];
    for (int round = 0; round < kStartRounds; ++round) {
        for (int step = 0; step < 2; ++step) {
            const int side = (round + step) % 2;
            const auto start = Clock::now();
            DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE, sides[side]);
            const ApiAnswer answer = apiGet(daemon.port(), "/v1/check?name=example.com");
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (answer.status != 200) {
                std::printf("GOAL 9  no first answer; no figure\n");
                return false;
            }
            std::this_thread::sleep_for(100ms);  // at rest
            startMs[side].push_back(ms);
            residentKiB[side].push_back(static_cast<double>(processUsage(daemon.pid()).rssKiB));
        }
    }
    printRange("start-up to first answer, whole tables", startMs[0], "ms");
    printRange("start-up to first answer, 8-row table", startMs[1], "ms");
    printRange("resident at rest, whole tables", residentKiB[0], "KiB");
    printRange("resident at rest, 8-row table", residentKiB[1], "KiB");
    const bool startMet =
        reportFigure("9  start-up to first answer, whole tables / 8-row table",
                     median(startMs[0]) / median(startMs[1]), "", Bound::AtMost, 1.2);
    const bool memoryMet = reportFigure("9b resident memory at rest, whole tables - 8-row table",
                                        (median(residentKiB[0]) - median(residentKiB[1])) / 1024,
                                        "MiB", Bound::AtMost, 4.0);
    return startMet && memoryMet;
}

// Goal 10: routing one name (the Public Suffix List's split and the tables) in-process / one
// cached check answered end to end.
bool routingCost(const DaemonProcess& cached) {
    const registry::SuffixDirectory directory(std::make_shared<registry::RoutingHolder>());
    const char* const names[] = {"example.com",    "例子.中国",      "example.co.uk",
                                 "example.com.au", "example.de",     "shop.example.co.jp",
                                 "example.gov.cn", "alice.github.io"};
    // The routing step alone (names in A-labels, as IDNA leaves them), then the whole reading of
    // a name as the API does it, IDNA included, for context.
    std::vector<std::string> aLabels;
    for (const char* name : names) {
        aLabels.push_back(registry::normalizeName(name).value_or(name));
    }
    std::size_t routed = 0;
    auto start = Clock::now();
    for (int i = 0; i < kRoutedNames; ++i) {
        routed +=
            directory.routeName(aLabels[static_cast<std::size_t>(i) % aLabels.size()]) != nullptr;
    }
    const double routeMicros =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRoutedNames;
    start = Clock::now();
    for (int i = 0; i < kRoutedNames; ++i) {
        directory.resolve(names[static_cast<std::size_t>(i) % std::size(names)]);
    }
    const double resolveMicros =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRoutedNames;
    const EasyPtr easy = makeEasy(checkUrl(cached.base(), kCachedLabel));
    cachedLatencies(easy.get(), 200);  // warm, and cached
    const std::vector<double> checks = cachedLatencies(easy.get(), kCachedChecks);
    if (checks.empty() || routed == 0) {
        std::printf("GOAL 10  no cached checks; no figure\n");
        return false;
    }
    std::printf(
        "routing %.2f us a name (%zu of %d routed), with IDNA %.2f us; cached check %.1f us\n",
        routeMicros, routed, kRoutedNames, resolveMicros, median(checks));
    reportFigure("(10) reading and routing one name, IDNA included / one cached check",
                 resolveMicros / median(checks), "", Bound::None, 0);
    return reportFigure("10 routing one name / one cached check end to end",
                        routeMicros / median(checks), "", Bound::AtMost, 0.05);
}

// Goals 7 and 8: a bulk of kBulkNames names spread over four registries that each answer after
// kRegistryMs, with kBulkSlots per registry: its wall time against the physical limit of the
// busiest registry, and meanwhile a single check from another address on that registry.
bool bulkOverRegistries(const Fakes& fakes) {
    std::vector<std::unique_ptr<RawServer>> registries;
    std::string services;
    for (const char* tld : kBulkTlds) {
        ServerOptions options;
        options.tls = fakes.pki.identity(CertKind::Good);
        options.responder = [](const RecordedRequest&) {
            return Script{Step::pause(kRegistryMs),
                          Step::send(rdapReply(404, R"({"errorCode":404})"))};
        };
        registries.push_back(std::make_unique<RawServer>(std::move(options)));
        services += std::string(services.empty() ? "" : ",") + "[[\"" + tld +
                    "\"],[\"https://127.0.0.1:" + std::to_string(registries.back()->port()) +
                    "/rdap/\"]]";
    }
    const std::string bootstrap = (fakes.dir / "four.json").string();
    std::ofstream(bootstrap) << R"({"version":"1.0","services":[)" << services << "]}";
    DaemonProcess daemon(
        DOMAINREG_CHECKD_EXECUTABLE,
        {"--rdap-bootstrap", bootstrap, "--cacert", fakes.pki.caFile(), "--per-registry",
         std::to_string(kBulkSlots), "--bulk-max", std::to_string(kBulkNames), "--ttl-free", "0"});
    std::string body = "[";
    std::vector<int> perRegistry(std::size(kBulkTlds), 0);
    for (int i = 0; i < kBulkNames; ++i) {
        const std::size_t registry = static_cast<std::size_t>(i) % std::size(kBulkTlds);
        ++perRegistry[registry];
        body += std::string(i ? "," : "") + "\"bulk" + std::to_string(i) + "." +
                kBulkTlds[registry] + "\"";
    }
    body += "]";
    const int busiest = *std::max_element(perRegistry.begin(), perRegistry.end());
    const double limitSeconds =
        std::ceil(static_cast<double>(busiest) / kBulkSlots) * kRegistryMs / 1000.0;

    // The single check waits until the bulk is well under way, then asks the busiest registry
    // ("com") from 127.0.0.2.
    std::atomic<double> singleMs{-1};
    std::thread single([&] {
        std::this_thread::sleep_for(2s);
        const EasyPtr easy = makeEasy(checkUrl(daemon.base(), "single-during-bulk"));
        curl_easy_setopt(easy.get(), CURLOPT_INTERFACE, "127.0.0.2");
        const auto start = Clock::now();
        if (perform(easy.get()) == 200) {
            singleMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
    });
    const auto start = Clock::now();
    const ApiAnswer bulk = apiPost(daemon.port(), body);
    const double wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    single.join();
    const auto lines = ndjsonLines(bulk.body);
    const auto free = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("\"verdict\":\"free\"") != std::string::npos;
    });
    std::printf("bulk of %d names: %.2f s, %ld free; physical limit %.2f s; single check %.1f ms\n",
                kBulkNames, wallSeconds, static_cast<long>(free), limitSeconds, singleMs.load());
    if (bulk.status != 200 || free != kBulkNames || singleMs < 0) {
        std::printf(
            "GOAL 7  not every name was answered free, or the single check failed; "
            "no figure\n");
        return false;
    }
    const bool wallMet = reportFigure("7  bulk wall time / physical limit of the busiest registry",
                                      wallSeconds / limitSeconds, "", Bound::AtMost, 1.10);
    const bool singleMet = reportFigure("8  single check during the bulk / registry answer time",
                                        singleMs.load() / kRegistryMs, "", Bound::AtMost, 3.0);
    return wallMet && singleMet;
}

// Goal 9: the daemon's resident memory while kHoldingBodies connections each hold all of a
// 1 MiB bulk body but its last byte, against the default --max-body-memory plus 64 MiB; and
// after they close.
bool heldBodiesMemory(const Fakes& fakes) {
    const auto daemon = fakes.daemon({});
    apiPost(daemon->port(), R"(["warm.com"])");
    std::this_thread::sleep_for(kSettle);
    const long before = processUsage(daemon->pid()).rssKiB;
    const std::string head =
        "POST /v1/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon->port()) +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kHeldBody) + "\r\n\r\n";
    const std::string body(kHeldBody - 1, '\n');
    std::vector<int> fds;
    for (int i = 0; i < kHoldingBodies; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // Ten addresses: one alone holds only its eighth of the body memory, and the figure is
        // the whole bound's.
        from.sin_addr.s_addr =
            htonl(0x7f000402u + static_cast<std::uint32_t>(i / kBodiesPerSource));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(daemon->port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval limit{5, 0};
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(head.size())) {
            std::printf("GOAL 9  connection %d could not be made; no figure\n", i + 1);
            for (const int open : fds) {
                ::close(open);
            }
            return false;
        }
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(kSettle);  // the heads are read: refused or room made
    int refused = 0;
    for (const int fd : fds) {
        pollfd answered{fd, POLLIN, 0};
        if (::poll(&answered, 1, 0) == 1) {
            ++refused;  // answered 503 before its body
            continue;
        }
        ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(kSettle);
    const long holding = processUsage(daemon->pid()).rssKiB;
    for (const int fd : fds) {
        ::close(fd);
    }
    std::this_thread::sleep_for(2 * kSettle);
    const long after = processUsage(daemon->pid()).rssKiB;
    std::printf(
        "resident %ld KiB before, %ld KiB with %d bodies held (%d refused), %ld KiB after\n",
        before, holding, kHoldingBodies - refused, refused, after);
    const bool held =
        reportFigure("9  resident MiB, 300 connections holding 1 MiB bodies", holding / 1024.0,
                     "MiB", Bound::AtMost, (kDefaultBodyMemoryKiB + 64 * 1024) / 1024.0);
    reportFigure("9b resident MiB after those connections closed", after / 1024.0, "MiB",
                 Bound::None, 0);
    return held;
}

}  // namespace

// Runs the goals named on the command line (1 to 11; 7 also gives 8), or all of them.
int main(int argc, char** argv) {
    const auto wanted = [&](std::string_view goal) { return goalWanted(argc, argv, goal); };
    return runNumberedGoals("service_bench", [&] {
        bool allMet = true;
        Fakes fakes;
        // Cached answers for the whole run; room for 500 stalled registry requests, each
        // given up after kStallLookupSeconds.
        const std::string stallSeconds = std::to_string(kStallLookupSeconds);
        const auto cached =
            fakes.daemon({"--ttl-free", "3600", "--per-registry", "1000", "--lookup-timeout",
                          stallSeconds, "--connect-timeout", stallSeconds});
        // Nothing cached: every check asks the registry.
        const auto uncached = fakes.daemon({"--ttl-registered", "0", "--ttl-free", "0"});

        if (wanted("1")) {
            std::printf("== 1  cached checks per second (wrk, %s connections, %s s a side)\n",
                        kWrkConnections, kWrkSeconds);
            allMet = cachedThroughput(*cached) && allMet;
        }
        if (wanted("2")) {
            std::printf("== 2  a check that asks the registry\n");
            allMet = registryLatency(*uncached, fakes) && allMet;
        }
        if (wanted("3")) {
            std::printf("== 3  %d concurrent checks of one uncached name\n", kCrowd);
            allMet = crowdOfOneName(*uncached, fakes) && allMet;
        }
        if (wanted("4")) {
            std::printf("== 4  cached checks while %d lookups stall\n", kStalled);
            allMet = latencyUnderStalls(*cached, fakes.silent) && allMet;
        }
        if (wanted("5")) {
            std::printf("== 5  a bulk of %d cached names\n", kBulkNames);
            allMet = cachedBulkRate(fakes) && allMet;
        }
        if (wanted("6")) {
            std::printf("== 6  memory of %d queued bulk names\n", kBulkNames);
            allMet = queuedBulkMemory(fakes) && allMet;
        }
        if (wanted("7")) {
            std::printf("== 7, 8  a bulk of %d names over four registries, a check meanwhile\n",
                        kBulkNames);
            allMet = bulkOverRegistries(fakes) && allMet;
        }
        if (wanted("9")) {
            std::printf("== 9  memory of %d connections holding bulk bodies\n", kHoldingBodies);
            allMet = heldBodiesMemory(fakes) && allMet;
        }
        if (wanted("10")) {
            std::printf("== 10  start-up with the whole routing tables\n");
            allMet = startupWithTables(fakes) && allMet;
        }
        if (wanted("11")) {
            std::printf("== 11  routing one name\n");
            allMet = routingCost(*cached) && allMet;
        }
        return allMet;
    });
}
