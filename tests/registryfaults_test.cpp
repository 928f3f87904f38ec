// The check service as a real process against registries that misbehave: every fault ends in
// the honest unknown (503 with Retry-After) within the lookup limit, the daemon's descriptors
// and memory stay bounded, and the next healthy check still gets its verdict.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gbk.h"
#include "core/suffixtable.h"
#include "tests/support/apiclient.h"
#include "tests/support/checkservice.h"
#include "tests/support/curlenv.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/rawserver.h"
#include "tests/support/testpki.h"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Rows of the suffix table; each registry-wide fault has a suffix (and a fake) of its own, so
// that one row's back-off or stall spoils no other row.
constexpr std::size_t kCom = 0, kNet = 1, kOrg = 2, kComCn = 3, kNetCn = 4, kOrgCn = 5, kInfo = 7,
                      kBiz = 8, kTv = 9, kCc = 10, kCn = 11, kName = 12;

constexpr auto kLookupLimit = 2s;
// What a check may take beyond the lookup limit (a loaded machine, the sanitizers).
constexpr auto kSlack = 3s;
// Growth allowed over the daemon's use after its first checks: a few cached connections, and
// far less memory than any one of the big replies below.
constexpr int kFdGrowth = 12;
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssGrowthKiB = 192 * 1024;  // the sanitizer's quarantine holds freed blocks
#else
constexpr long kRssGrowthKiB = 48 * 1024;
#endif
constexpr std::size_t kMiB = 1 << 20;

std::string head(const std::string& extraHeaders, std::size_t contentLength) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/rdap+json\r\nContent-Length: " +
           std::to_string(contentLength) + "\r\n" + extraHeaders + "\r\n";
}

// A whole reply sent with a pause before each byte of its body.
Script drip(const std::string& body, int pauseMs) {
    Script script{Step::send(head("", body.size()))};
    for (const char byte : body) {
        script.push_back(Step::pause(pauseMs));
        script.push_back(Step::send(std::string(1, byte)));
    }
    return script;
}

// gzip of `leadingSpaces` spaces and then `tail`: a few KiB that expand past any reply cap.
std::string gzipBomb(std::size_t leadingSpaces, const std::string& tail) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out;
    std::string chunk(kMiB, ' ');
    char buffer[1 << 14];
    auto feed = [&](const std::string& in, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        stream.avail_in = static_cast<uInt>(in.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    for (std::size_t done = 0; done < leadingSpaces; done += chunk.size()) {
        feed(chunk, Z_NO_FLUSH);
    }
    feed(tail, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// An HTTP date `ahead` from now.
std::string httpDate(std::chrono::seconds ahead) {
    const time_t when = time(nullptr) + ahead.count();
    tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

Script rateLimited(const std::string& retryAfter) {
    const std::string header = retryAfter.empty() ? "" : "Retry-After: " + retryAfter + "\r\n";
    return {Step::send(rdapReply(429, "{}", header))};
}

// The fake registries: one RDAP and one WHOIS server scripted by the asked name's first label
// (unlisted labels are free), and one server per registry-wide fault.
class FaultyRegistries {
public:
    FaultyRegistries()
        : rdap(tls(CertKind::Good, [this](const RecordedRequest& r) { return answerRdap(r); })),
          expired(tls(CertKind::Expired, nullptr)),
          wrongName(tls(CertKind::WrongName, nullptr)),
          selfSigned(tls(CertKind::SelfSigned, nullptr)),
          retryDelta(tls(CertKind::Good, [](auto&) { return rateLimited("120"); })),
          retryNone(tls(CertKind::Good, [](auto&) { return rateLimited(""); })),
          retryDate(tls(CertKind::Good, [](auto&) { return rateLimited(httpDate(120s)); })),
          whois(whoisOptions(Framing::Line,
                             [this](const RecordedRequest& r) { return answerWhois(r); })),
          // WHOIS queries end in one CR LF, never in the empty line this server waits for.
          neverAnswers(whoisOptions(Framing::HttpHead, nullptr)),
          firstThenStalls(whoisOptions(
              Framing::Line,
              [this](const RecordedRequest& r) {
                  if (m_answered++ == 0) {
                      return Script{
                          Step::send("Domain Name: " + firstLabel(r.bytes) + ".org.cn\r\n"),
                          Step::close()};
                  }
                  return Script{Step::hang()};
              })),
          m_refusedPort(closedPort()) {
        const std::string base = "https://127.0.0.1:" + std::to_string(rdap.port());
        const std::string bomb = gzipBomb(64 * kMiB, domainObject("bomb.com"));
        std::string deep = R"({"objectClassName":"domain","ldhName":"deep.com","x":)";
        deep += std::string(100000, '[') + std::string(100000, ']') + "}";
        std::string endless = "Domain Name: endless.cn\r\n";
        std::string junk;
        for (int i = 0; i < 4096; ++i) {
            junk += static_cast<char>(i * 37 % 256);
        }
        m_rdap = {
            {"stall-before-status", {Step::hang()}},
            {"stall-in-headers",
             {Step::send("HTTP/1.1 200 OK\r\nContent-Type: application/rdap+json\r\n"),
              Step::hang()}},
            {"stall-in-body",
             {Step::send(head("", 500) + R"({"objectClassName":"domain")"), Step::hang()}},
            {"drip", drip(domainObject("drip.com"), 100)},
            {"reset-before-status", {Step::reset()}},
            {"reset-in-headers", {Step::send("HTTP/1.1 200 OK\r\nContent-Le"), Step::reset()}},
            {"reset-in-body", {Step::send(head("", 500) + "{"), Step::reset()}},
            {"closes-at-once", {Step::close()}},
            {"status-500", {Step::send(rdapReply(500, "{}"))}},
            {"status-503", {Step::send(rdapReply(503, "{}", "Retry-After: 5\r\n"))}},
            {"loop",
             {Step::send(rdapReply(302, "", "Location: " + base + "/rdap/domain/loop.com\r\n"))}},
            {"scheme",
             {Step::send(rdapReply(301, "",
                                   "Location: http://127.0.0.1:" + std::to_string(rdap.port()) +
                                       "/rdap/domain/scheme.com\r\n"))}},
            {"stranger",
             {Step::send(rdapReply(302, "", "Location: https://rdap.stranger.example/x\r\n"))}},
            // Valid JSON for the name once read whole: only the size cap makes it unknown.
            {"huge",
             {Step::send(head("", 100 * kMiB + domainObject("huge.com").size())),
              Step::send(std::string(kMiB, ' '), 100), Step::send(domainObject("huge.com"))}},
            {"bomb", {Step::send(head("Content-Encoding: gzip\r\n", bomb.size()) + bomb)}},
            {"garbage", {Step::send(rdapReply(200, "<html>not json"))}},
            {"deep", {Step::send(rdapReply(200, deep))}},
            {"string-over-cap",
             {Step::send(rdapReply(200, domainObject(std::string(2 * kMiB, 'a'))))}},
            {"string-under-cap",
             {Step::send(rdapReply(200, domainObject(std::string(kMiB / 2, 'a'))))}},
            {"another-name", {Step::send(rdapReply(200, domainObject("someone-else.com")))}},
            {"no-ldhname",
             {Step::send(rdapReply(200, R"({"objectClassName":"domain","status":["active"]})"))}},
        };
        m_whois = {
            {"endless", {Step::send(endless), Step::send("% more and more\r\n", 100000000)}},
            {"junk", {Step::send(junk), Step::close()}},
            {"closes-at-once", {Step::close()}},
        };
    }

    std::string bootstrapJson() const {
        auto base = [](int port) { return "https://127.0.0.1:" + std::to_string(port) + "/rdap/"; };
        const std::pair<const char*, std::string> tlds[] = {
            {"com", base(rdap.port())},
            {"net", base(expired.port())},
            {"org", base(wrongName.port())},
            {"info", base(selfSigned.port())},
            {"biz", base(retryDelta.port())},
            {"tv", base(retryNone.port())},
            {"cc", base(retryDate.port())},
            // A label over 63 bytes: the resolver gives up before any query leaves the machine.
            {"name", "https://" + std::string(64, 'r') + ".invalid/rdap/"},
        };
        std::string services;
        for (const auto& [tld, url] : tlds) {
            services +=
                std::string(services.empty() ? "" : ",") + "[[\"" + tld + "\"],[\"" + url + "\"]]";
        }
        return R"({"version":"1.0","publication":"2026-01-01T00:00:00Z","services":[)" + services +
               "]}";
    }

    std::vector<std::string> whoisOptionsForDaemon() const {
        auto at = [](const char* suffix, int port) {
            return std::string(suffix) + "=127.0.0.1:" + std::to_string(port);
        };
        return {"--whois", at("cn", whois.port()),
                "--whois", at("com.cn", m_refusedPort),
                "--whois", at("net.cn", neverAnswers.port()),
                "--whois", at("org.cn", firstThenStalls.port())};
    }

    // The fake a registry-wide row talks to, to count what reached it.
    const RawServer* serverFor(std::size_t row) const {
        switch (row) {
            case kBiz:
                return &retryDelta;
            case kTv:
                return &retryNone;
            case kCc:
                return &retryDate;
            default:
                return nullptr;
        }
    }

    TestPki pki;
    RawServer rdap;
    RawServer expired;
    RawServer wrongName;
    RawServer selfSigned;
    RawServer retryDelta;
    RawServer retryNone;
    RawServer retryDate;
    RawServer whois;
    RawServer neverAnswers;
    RawServer firstThenStalls;

private:
    ServerOptions tls(CertKind kind, std::function<Script(const RecordedRequest&)> responder) {
        return tlsServer(pki, kind, std::move(responder));
    }

    static ServerOptions whoisOptions(Framing framing,
                                      std::function<Script(const RecordedRequest&)> responder) {
        ServerOptions options;
        options.framing = framing;
        options.responder = std::move(responder);
        return options;
    }

    Script answerRdap(const RecordedRequest& request) const {
        const auto found = m_rdap.find(firstLabel(requestPath(request.bytes)));
        return found != m_rdap.end() ? found->second
                                     : Script{Step::send(rdapReply(404, R"({"errorCode":404})"))};
    }

    Script answerWhois(const RecordedRequest& request) const {
        const auto found = m_whois.find(firstLabel(request.bytes));
        return found != m_whois.end()
                   ? found->second
                   : Script{Step::send("No matching record.\r\n"), Step::close()};
    }

    // Both maps are filled before the daemon starts and only read after.
    std::map<std::string, Script> m_rdap;
    std::map<std::string, Script> m_whois;
    std::atomic<int> m_answered{0};
    int m_refusedPort;
};

bool isFree(const Answer& answer) {
    return answer.status == 200 &&
           answer.body.find(domainreg::gbk::kNotRegisteredMarker) != std::string::npos;
}

bool isRegistered(const Answer& answer) {
    return answer.status == 200 &&
           answer.body.find(domainreg::gbk::kNotRegisteredMarker) == std::string::npos;
}

// What the row checks besides the common assertions.
enum class Then {
    Nothing,
    LeavesItAlone,  // a second check within Retry-After gets 503 and the registry is not asked
    AnswersFirst,   // the check before the row's is answered by the registry
};

struct FaultRow {
    const char* what;
    const char* label;
    std::size_t row;
    Then then = Then::Nothing;
    int minRetryAfter = 1;  // seconds the service's Retry-After must at least say
};

// Rows print as their names in test listings.
void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.what;
}

class FaultyRegistryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir =
            std::filesystem::temp_directory_path() / ("checkd-faults-" + std::to_string(getpid()));
        std::filesystem::create_directories(s_dir);
        s_fakes = new FaultyRegistries;
        std::vector<std::string> args = {
            "--rdap-bootstrap",  writeFile(s_dir / "dns.json", s_fakes->bootstrapJson()),
            "--cacert",          s_fakes->pki.caFile(),
            "--lookup-timeout",  std::to_string(std::chrono::seconds(kLookupLimit).count()),
            "--connect-timeout", "1",
            "--ttl-registered",  "0",
            "--ttl-free",        "0",
        };
        for (std::string& option : s_fakes->whoisOptionsForDaemon()) {
            args.push_back(std::move(option));
        }
        s_daemon = new DaemonProcess(DOMAINREG_CHECKD_EXECUTABLE, args);
        // The use to compare against: after the first checks of both kinds have set up
        // everything the daemon keeps.
        EXPECT_TRUE(isFree(ask(s_daemon->port(), "warm", kCom)));
        EXPECT_TRUE(isFree(ask(s_daemon->port(), "warm", kCn)));
        s_baseline = processUsage(s_daemon->pid());
    }
    static void TearDownTestSuite() {
        delete s_daemon;
        delete s_fakes;
        s_daemon = nullptr;
        s_fakes = nullptr;
        std::filesystem::remove_all(s_dir);
    }

    static inline std::filesystem::path s_dir;
    static inline FaultyRegistries* s_fakes = nullptr;
    static inline DaemonProcess* s_daemon = nullptr;
    static inline ProcessUsage s_baseline;
};

class RegistryFaults : public FaultyRegistryTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(RegistryFaults, EndInAnHonestUnknownAndLeaveTheServiceHealthy) {
    const FaultRow& row = GetParam();
    const int port = s_daemon->port();
    if (row.then == Then::AnswersFirst) {
        EXPECT_TRUE(isRegistered(ask(port, "first", row.row)));
    }
    const RawServer* watched = s_fakes->serverFor(row.row);
    const std::size_t askedBefore = watched ? watched->requests().size() : 0;

    const auto start = Clock::now();
    const Answer answer = ask(port, row.label, row.row);
    EXPECT_LT(Clock::now() - start, kLookupLimit + kSlack);
    EXPECT_EQ(answer.status, 503) << answer.body;
    ASSERT_FALSE(answer.retryAfter.empty());
    EXPECT_GE(std::stoi(answer.retryAfter), row.minRetryAfter);

    if (row.then == Then::LeavesItAlone) {
        ASSERT_NE(watched, nullptr);
        EXPECT_EQ(watched->requests().size(), askedBefore + 1);
        const auto again = Clock::now();
        const Answer second = ask(port, "second", row.row);
        EXPECT_LT(Clock::now() - again, 1s);
        EXPECT_EQ(second.status, 503);
        EXPECT_GE(std::stoi(second.retryAfter.empty() ? "0" : second.retryAfter),
                  row.minRetryAfter);
        EXPECT_EQ(watched->requests().size(), askedBefore + 1);
    }

    // The next healthy check, of the same kind, gets its verdict from the registry.
    const bool whois = domainreg::DisplaySuffix(row.row).ends_with("cn");
    const std::string healthy = std::string("after-") + row.label;
    EXPECT_TRUE(isFree(ask(port, healthy, whois ? kCn : kCom)));

    const ProcessUsage usage = processUsage(s_daemon->pid());
    EXPECT_LE(usage.openFds, s_baseline.openFds + kFdGrowth) << "baseline " << s_baseline.openFds;
    EXPECT_LE(usage.rssKiB, s_baseline.rssKiB + kRssGrowthKiB)
        << "baseline " << s_baseline.rssKiB << " KiB";
}

// The same faults met through the JSON API, alone and inside a bulk beside a healthy name.
class RegistryFaultsThroughTheApi : public FaultyRegistryTest,
                                    public ::testing::WithParamInterface<FaultRow> {};

TEST_P(RegistryFaultsThroughTheApi, EndInAnUnknownWithItsReason) {
    using nlohmann::json;
    const FaultRow& row = GetParam();
    const int port = s_daemon->port();
    const std::string suffix(domainreg::DisplaySuffix(row.row));
    const std::string name = std::string(row.label) + "." + suffix;
    if (row.then == Then::AnswersFirst) {
        const ApiAnswer first = apiGet(port, "/v1/check?name=first." + suffix);
        EXPECT_EQ(json::parse(first.body, nullptr, false).value("verdict", ""), "registered");
    }
    auto expectUnknown = [&](const json& object, const std::string& context) {
        EXPECT_EQ(object.value("name", ""), name) << context;
        EXPECT_EQ(object.value("verdict", ""), "unknown") << context;
        EXPECT_FALSE(object.value("reason", "").empty()) << context;
        EXPECT_GE(object.value("retry_after", 0), row.minRetryAfter) << context;
    };

    auto start = Clock::now();
    const ApiAnswer single = apiGet(port, "/v1/check?name=" + name);
    EXPECT_LT(Clock::now() - start, kLookupLimit + kSlack);
    EXPECT_EQ(single.status, 503) << single.body;
    EXPECT_FALSE(single.header("retry-after").empty());
    expectUnknown(json::parse(single.body, nullptr, false), single.body);

    // In a bulk a name may be tried again after a rate limit: up to three attempts. A name of
    // a registry that asked to be left alone waits for its Retry-After; the healthy name beside
    // it is answered meanwhile, and leaving then cancels the waiting one.
    const bool whois = suffix.ends_with("cn");
    const bool waits = row.then == Then::LeavesItAlone;
    const std::string healthy =
        std::string("after-") + row.label + "-in-bulk." + (whois ? "cn" : "com");
    ApiRequest request;
    request.method = "POST";
    request.target = "/v1/check";
    request.headers = {"Content-Type: application/json"};
    request.body = json{name, healthy}.dump();
    std::string received;
    request.onData = [&](const std::string& piece) {
        received += piece;
        return !waits || received.find("\"input\":\"" + healthy + "\"") == std::string::npos;
    };
    start = Clock::now();
    const ApiAnswer bulk = apiExchange(port, request);
    EXPECT_LT(Clock::now() - start, waits ? kLookupLimit + kSlack : 3 * kLookupLimit + kSlack);
    ASSERT_EQ(bulk.status, 200);
    std::map<std::string, json> byInput;
    for (const std::string& line : ndjsonLines(bulk.body)) {
        const json object = json::parse(line, nullptr, false);
        byInput[object.value("input", "")] = object;
    }
    EXPECT_EQ(byInput[healthy].value("verdict", ""), "free") << bulk.body;
    if (!waits) {
        ASSERT_EQ(byInput.size(), 2u) << bulk.body;
        expectUnknown(byInput[name], bulk.body);
    } else if (byInput.contains(name)) {
        expectUnknown(byInput[name], bulk.body);
    }
}

// No RDAP request asks for a compressed reply, so no reply is ever inflated.
TEST_F(FaultyRegistryTest, RequestsNeverAskForCompression) {
    ASSERT_TRUE(isFree(ask(s_daemon->port(), "plain", kCom)));
    const auto requests = s_fakes->rdap.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        std::string lowered = request.bytes;
        for (char& c : lowered) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(lowered.find("accept-encoding"), std::string::npos) << request.bytes;
    }
}

const FaultRow kFaults[] = {
    {"refused", "x", kComCn},
    {"accepts_and_never_answers", "x", kNetCn},
    {"stalls_before_the_status", "stall-before-status", kCom},
    {"stalls_inside_the_headers", "stall-in-headers", kCom},
    {"stalls_inside_the_body", "stall-in-body", kCom},
    {"drips_past_the_lookup_limit", "drip", kCom},
    {"resets_before_the_status", "reset-before-status", kCom},
    {"resets_inside_the_headers", "reset-in-headers", kCom},
    {"resets_inside_the_body", "reset-in-body", kCom},
    {"closes_at_once", "closes-at-once", kCom},
    {"status_500", "status-500", kCom},
    {"status_503", "status-503", kCom},
    {"status_429_with_retry_after_seconds", "x", kBiz, Then::LeavesItAlone, 60},
    {"status_429_without_retry_after", "x", kTv, Then::LeavesItAlone, 1},
    {"status_429_with_retry_after_date", "x", kCc, Then::LeavesItAlone, 60},
    {"redirect_loop", "loop", kCom},
    {"redirect_to_another_scheme", "scheme", kCom},
    {"redirect_to_a_host_that_is_not_a_registry", "stranger", kCom},
    {"body_of_100_MiB", "huge", kCom},
    {"gzip_body_expanding_past_the_cap", "bomb", kCom},
    {"invalid_json", "garbage", kCom},
    {"json_nested_100000_deep", "deep", kCom},
    {"json_string_over_the_cap", "string-over-cap", kCom},
    {"json_string_of_half_a_MiB", "string-under-cap", kCom},
    {"json_for_another_name", "another-name", kCom},
    {"json_without_ldhName", "no-ldhname", kCom},
    {"tls_certificate_for_another_name", "x", kOrg},
    {"tls_certificate_expired", "x", kNet},
    {"tls_self_signed", "x", kInfo},
    {"whois_streams_without_end", "endless", kCn},
    {"whois_binary_junk", "junk", kCn},
    {"whois_closes_at_once", "closes-at-once", kCn},
    {"whois_answers_the_first_query_then_stalls", "later", kOrgCn, Then::AnswersFirst},
    {"registry_host_does_not_resolve", "x", kName},
};

INSTANTIATE_TEST_SUITE_P(Rows, RegistryFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.what); });
INSTANTIATE_TEST_SUITE_P(Rows, RegistryFaultsThroughTheApi, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
