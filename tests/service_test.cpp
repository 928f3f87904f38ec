// The check service as a real process, asked by the window's own client, against fake
// registries on loopback: RDAP over real TLS with a test CA, WHOIS over plain TCP.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/check.h"
#include "core/gbk.h"
#include "tests/support/checkservice.h"
#include "tests/support/curlenv.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/rawserver.h"
#include "tests/support/testpki.h"
#include "transport/curlhttpclient.h"

using namespace testing_support;
using namespace std::chrono_literals;
using domainreg::CheckVerdict;
using Clock = std::chrono::steady_clock;

namespace {

// Registered while static objects are initialised, so before googletest starts running tests, as
// it must be. googletest owns the object and runs its set-up before the first test.
const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Rows of the suffix table the tests use.
constexpr std::size_t kCom = 0, kComCn = 3, kNet = 1, kOrg = 2, kOrgCn = 5, kInfo = 7, kBiz = 8,
                      kTv = 9, kCn = 11;

constexpr auto kLookupLimit = 5s;
// What a check may take beyond the lookup limit (a loaded machine, the sanitizers).
constexpr auto kSlack = 3s;

// One check as the window runs it: its own client, its result line.
domainreg::CheckOutcome windowCheck(const DaemonProcess& daemon, const std::string& label,
                                    std::size_t row) {
    // A new client for each call means that no cookies or connections carry over, and that calls
    // from several threads share nothing but the daemon.
    domainreg::CurlHttpClient client;
    return domainreg::checkAvailability(client, label, row, "", "", daemon.base());
}

// Fake registries answering by the first label of the asked name; unlisted labels are free
// (RDAP 404, WHOIS "No matching record.").
class Registries {
public:
    using Scripts = std::map<std::string, Script>;

    // Members are built in the order they are declared, not the order of this list: pki first,
    // because tls() needs it, then the servers, and the refused port last. The responders capture
    // this, so they may run only once the object is complete, which holds because the daemon
    // learns the ports afterwards. The three servers with a bad certificate get no responder,
    // since the handshake must fail before a request is sent.
    Registries()
        : rdap(tls(CertKind::Good, [this](const RecordedRequest& r) { return answerRdap(r); })),
          rateLimited(tls(CertKind::Good,
                          [](const RecordedRequest&) {
                              return Script{Step::send(rdapReply(429, "", "Retry-After: 120\r\n"))};
                          })),
          expired(tls(CertKind::Expired, nullptr)),
          wrongName(tls(CertKind::WrongName, nullptr)),
          selfSigned(tls(CertKind::SelfSigned, nullptr)),
          whois(whoisOptions()),
          // A rate-limit text pauses the whole registry, so it has a registry of its own.
          busyWhois(whoisOptions([](const RecordedRequest&) {
              return Script{Step::send("Queried interval is too short.\r\n"), Step::close()};
          })),
          m_refusedPort(closedPort()) {}

    // Replaces the whole table, so labels of an earlier test are free again unless listed here.
    // The lock is needed because the server answers from other threads than the test's.
    void setRdap(Scripts scripts) {
        std::lock_guard lock(m_mutex);
        m_rdap = std::move(scripts);
    }
    void setWhois(Scripts scripts) {
        std::lock_guard lock(m_mutex);
        m_whois = std::move(scripts);
    }

    // RDAP requests for names whose first label is `label`.
    int rdapRequests(const std::string& label) const {
        // Counts since the fakes were started, not since the current test, so tests either use a
        // label of their own or subtract an earlier count.
        const auto all = rdap.requests();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
            return firstLabel(requestPath(r.bytes)) == label;
        }));
    }
    // When each RDAP request arrived, in order.
    std::vector<Clock::time_point> arrivals() const {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }

    std::string bootstrapJson() const {
        auto base = [](int port) {
            return "\"https://127.0.0.1:" + std::to_string(port) + "/rdap/\"";
        };
        const std::pair<const char*, int> tlds[] = {
            {"com", rdap.port()},        {"net", expired.port()}, {"org", wrongName.port()},
            {"info", selfSigned.port()}, {"biz", m_refusedPort},  {"tv", rateLimited.port()},
        };
        std::string services;
        for (const auto& [tld, port] : tlds) {
            services += std::string(services.empty() ? "" : ",") + "[[\"" + tld + "\"],[" +
                        base(port) + "]]";
        }
        return R"({"version":"1.0","publication":"2026-01-01T00:00:00Z","services":[)" + services +
               "]}";
    }

    TestPki pki;
    RawServer rdap;
    RawServer rateLimited;
    RawServer expired;
    RawServer wrongName;
    RawServer selfSigned;
    RawServer whois;
    RawServer busyWhois;

private:
    ServerOptions tls(CertKind kind, std::function<Script(const RecordedRequest&)> responder) {
        return tlsServer(pki, kind, std::move(responder));
    }

    // An empty responder means the scripted answers of answerWhois. Line framing fits WHOIS, where
    // a request is a single line with no header block after it.
    ServerOptions whoisOptions(std::function<Script(const RecordedRequest&)> responder = {}) {
        ServerOptions options;
        options.framing = Framing::Line;
        options.responder = responder ? std::move(responder)
                                      : [this](const RecordedRequest& r) { return answerWhois(r); };
        return options;
    }

    // Returns a copy of the script, so the lock is released before the server plays it; a script
    // that pauses or hangs keeps nobody waiting on this lock. Each request is timed here,
    // including those that follow a redirect.
    Script answerRdap(const RecordedRequest& request) {
        std::lock_guard lock(m_mutex);
        m_arrivals.push_back(Clock::now());
        const std::string path = requestPath(request.bytes);
        // Target of the "moved" redirect, answered before the table is searched, because there the
        // label moved holds the redirect itself. "/rdap/moved/moved.com" yields an object for
        // "moved.com".
        if (path.rfind("/rdap/moved/", 0) == 0) {
            return {Step::send(rdapReply(200, domainObject(path.substr(path.rfind('/') + 1))))};
        }
        if (const auto found = m_rdap.find(firstLabel(path)); found != m_rdap.end()) {
            return found->second;
        }
        return {Step::send(rdapReply(404, R"({"errorCode":404})"))};
    }

    // The request is the bare name and a line end, so its first label is found without a path.
    // Closing after the text matters: in WHOIS the end of the connection marks the end of the
    // reply.
    Script answerWhois(const RecordedRequest& request) {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_whois.find(firstLabel(request.bytes)); found != m_whois.end()) {
            return found->second;
        }
        return {Step::send("No matching record.\r\n"), Step::close()};
    }

    mutable std::mutex m_mutex;
    Scripts m_rdap;
    Scripts m_whois;
    std::vector<Clock::time_point> m_arrivals;
    int m_refusedPort;
};

// Holds the fakes and a scratch folder for a whole suite. googletest runs the static set-up once
// for ServiceTest itself and once for each suite derived from it, so each has fakes and request
// counts of its own, while the tests inside a suite share them. Tests that need other options
// start their own daemon against these fakes.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir =
            std::filesystem::temp_directory_path() / ("checkd-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(s_dir);
        s_registries = new Registries;
    }
    static void TearDownTestSuite() {
        delete s_registries;
        s_registries = nullptr;
        std::filesystem::remove_all(s_dir);
    }

    // The daemon against the fake registries, with `extra` options after the common ones.
    static std::unique_ptr<DaemonProcess> startDaemon(std::vector<std::string> extra = {}) {
        Registries& fakes = *s_registries;
        // Only cn and org.cn get a WHOIS server, so a com.cn name is answered by the one for cn,
        // which the taken2 row relies on.
        std::vector<std::string> args = {
            "--rdap-bootstrap",  writeFile(s_dir / "dns.json", fakes.bootstrapJson()),
            "--whois",           "cn=127.0.0.1:" + std::to_string(fakes.whois.port()),
            "--whois",           "org.cn=127.0.0.1:" + std::to_string(fakes.busyWhois.port()),
            "--cacert",          fakes.pki.caFile(),
            "--lookup-timeout",  std::to_string(std::chrono::seconds(kLookupLimit).count()),
            "--connect-timeout", "1",
        };
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<DaemonProcess>(DOMAINREG_CHECKD_EXECUTABLE, args);
    }

    static Registries& fakes() { return *s_registries; }

    static inline std::filesystem::path s_dir;
    static inline Registries* s_registries = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Registry behaviours: each verdict rule, seen by the service's status and by the window's line.

struct BehaviourRow {
    // Also the test's name through the generator below, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    const char* what;
    const char* label;
    std::size_t row;
    int status;  // the service's answer
    CheckVerdict verdict;
};

// googletest finds this by overload and prints the row's name in failure messages instead of its
// raw bytes.
void PrintTo(const BehaviourRow& row, std::ostream* out) {
    *out << row.what;
}

class RegistryBehaviour : public ServiceTest, public ::testing::WithParamInterface<BehaviourRow> {};

// 2 << 20 is 2,097,152 blanks, twice the 1 MiB that the "huge" row expects the service to refuse.
const std::string kBigBody(2 << 20, ' ');

// CNNIC's answers for names it will not register.
const std::string kReservedTexts[] = {
    "the domain you want to register is reserved.\r\n",
    "Sorry, The domain you requested is in the reserved list.\r\n",
    "The domain you requested is prohibited.\r\n",
};

// Asks each name twice, once raw to see the status and the page, once through the window's client
// to see its verdict. Both caching times are 0 so that a stored verdict cannot answer the second
// check.
TEST_P(RegistryBehaviour, GivesTheVerdictOrAnHonestUnknown) {
    const std::string base = "https://127.0.0.1:" + std::to_string(fakes().rdap.port());
    // The redirect scripts cover four ends: moved leads to an answer on the same server, loop
    // leads to itself and must be given up, away names another host and downgrade leaves HTTPS.
    // cut promises 500 bytes, sends one and resets, so a partial body must not count as an answer.
    fakes().setRdap({
        {"taken", {Step::send(rdapReply(200, domainObject("taken.com")))}},
        {"shouted", {Step::send(rdapReply(200, domainObject("SHOUTED.COM")))}},
        {"other", {Step::send(rdapReply(200, domainObject("someone-else.com")))}},
        {"noldh", {Step::send(rdapReply(200, R"({"objectClassName":"domain"})"))}},
        {"entity",
         {Step::send(rdapReply(200, R"({"objectClassName":"entity","ldhName":"entity.com"})"))}},
        {"broken", {Step::send(rdapReply(200, "{\"objectClassName\":"))}},
        {"failing", {Step::send(rdapReply(500, "{}"))}},
        {"unavailable", {Step::send(rdapReply(503, "{}"))}},
        {"huge", {Step::send(rdapReply(200, kBigBody))}},
        {"moved",
         {Step::send(rdapReply(301, "", "Location: " + base + "/rdap/moved/moved.com\r\n"))}},
        {"loop",
         {Step::send(rdapReply(302, "", "Location: " + base + "/rdap/domain/loop.com\r\n"))}},
        {"away", {Step::send(rdapReply(302, "", "Location: https://elsewhere.example/x\r\n"))}},
        {"downgrade", {Step::send(rdapReply(302, "", "Location: http://127.0.0.1:1/x\r\n"))}},
        {"stall", {Step::hang()}},
        {"cut", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{"), Step::reset()}},
        {"empty", {Step::close()}},
    });
    // xn--fiq228c is the A-label of the two Chinese characters sent as the GBK bytes D6 D0 CE C4.
    // silent closes without a byte, which must not pass for a free name.
    fakes().setWhois({
        {"taken", {Step::send("Domain Name: taken.cn\r\nROID: 1\r\n"), Step::close()}},
        {"taken2", {Step::send("Domain Name: taken2.com.cn\r\n"), Step::close()}},
        {"xn--fiq228c", {Step::send("Domain Name: xn--fiq228c.cn\r\n"), Step::close()}},
        {"silent", {Step::close()}},
        {"reserved", {Step::send(kReservedTexts[0]), Step::close()}},
        {"listed", {Step::send(kReservedTexts[1]), Step::close()}},
        {"prohibited", {Step::send(kReservedTexts[2]), Step::close()}},
    });
    // One daemon serves the rows of the table; it is started by the first row that runs, because
    // the fakes and their ports exist only after the suite's set-up.
    static std::unique_ptr<DaemonProcess> daemon;
    if (!daemon) {
        daemon = startDaemon({"--ttl-registered", "0", "--ttl-free", "0"});
    }

    const BehaviourRow& row = GetParam();
    const auto start = Clock::now();
    const Answer answer = ask(daemon->port(), row.label, row.row);
    // Holds for the stalled registry too: it must be given up by the lookup limit, so an answer is
    // due within 5 + 3 = 8 seconds.
    EXPECT_LT(Clock::now() - start, kLookupLimit + kSlack);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    // The window's client reads this marker as a free name, so the page may hold it only for that
    // verdict; a failure page with it would show an unknown name as free.
    const bool hasMarker =
        answer.body.find(domainreg::gbk::kNotRegisteredMarker) != std::string::npos;
    EXPECT_EQ(hasMarker, row.verdict == CheckVerdict::NotRegistered);
    if (row.status == 503) {
        EXPECT_FALSE(answer.retryAfter.empty());
    }
    EXPECT_EQ(windowCheck(*daemon, row.label, row.row).verdict, row.verdict);
}

// A doubtful reply ends as 503 and QueryFailed, and only the RDAP 404 and the WHOIS "No matching
// record." give NotRegistered. The rate-limit row is the only one on org.cn, so the pause it
// causes in the shared daemon touches no other row.
constexpr BehaviourRow kBehaviours[] = {
    {"rdap_200_for_the_name", "taken", kCom, 200, CheckVerdict::Registered},
    {"rdap_name_in_other_case", "shouted", kCom, 200, CheckVerdict::Registered},
    {"rdap_404", "nobody", kCom, 200, CheckVerdict::NotRegistered},
    {"rdap_object_for_another_name", "other", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_without_ldhName", "noldh", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_not_a_domain_object", "entity", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_malformed_json", "broken", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_500", "failing", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_503", "unavailable", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_reply_over_1MiB", "huge", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_redirect_within_the_registry", "moved", kCom, 200, CheckVerdict::Registered},
    {"rdap_redirect_loop", "loop", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_redirect_to_a_stranger", "away", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_redirect_to_plain_http", "downgrade", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_stalls", "stall", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_reset_inside_the_body", "cut", kCom, 503, CheckVerdict::QueryFailed},
    {"rdap_closes_at_once", "empty", kCom, 503, CheckVerdict::QueryFailed},
    {"tls_expired_certificate", "x", kNet, 503, CheckVerdict::QueryFailed},
    {"tls_certificate_for_another_name", "x", kOrg, 503, CheckVerdict::QueryFailed},
    {"tls_self_signed", "x", kInfo, 503, CheckVerdict::QueryFailed},
    {"registry_refuses", "x", kBiz, 503, CheckVerdict::QueryFailed},
    {"whois_no_matching_record", "nobody", kCn, 200, CheckVerdict::NotRegistered},
    {"whois_domain_name_line", "taken", kCn, 200, CheckVerdict::Registered},
    {"whois_second_level_suffix", "taken2", kComCn, 200, CheckVerdict::Registered},
    {"whois_chinese_label", "\xD6\xD0\xCE\xC4", kCn, 200, CheckVerdict::Registered},
    {"whois_rate_limit_text", "busy", kOrgCn, 503, CheckVerdict::QueryFailed},
    {"whois_empty_reply", "silent", kCn, 503, CheckVerdict::QueryFailed},
    // Reserved names cannot be registered, so the window shows them as registered.
    {"whois_reserved", "reserved", kCn, 200, CheckVerdict::Registered},
    {"whois_in_the_reserved_list", "listed", kCn, 200, CheckVerdict::Registered},
    {"whois_prohibited", "prohibited", kCn, 200, CheckVerdict::Registered},
};

INSTANTIATE_TEST_SUITE_P(Rows, RegistryBehaviour, ::testing::ValuesIn(kBehaviours),
                         [](const auto& info) { return std::string(info.param.what); });

// A reserved name's page says so ("保留的域名：" and the name, in GBK), and the answer is cached
// like a registered one.
TEST_F(ServiceTest, ReservedNamePageSaysItIsReserved) {
    fakes().setWhois({{"kept", {Step::send(kReservedTexts[2]), Step::close()}}});
    auto daemon = startDaemon();
    const std::string reservedPhrase =
        "\xB1\xA3\xC1\xF4\xB5\xC4\xD3\xF2\xC3\xFB\xA3\xBA" + std::string("kept.cn");
    const std::size_t before = fakes().whois.requests().size();
    // Asked twice: the second page must still say reserved, so the cache has to keep more than
    // taken or free, and the count after the loop shows that only the first check reached WHOIS.
    for (int i = 0; i < 2; ++i) {
        const Answer answer = ask(daemon->port(), "kept", kCn);
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find(reservedPhrase), std::string::npos) << answer.body;
        EXPECT_EQ(answer.body.find(domainreg::gbk::kNotRegisteredMarker), std::string::npos);
    }
    EXPECT_EQ(fakes().whois.requests().size(), before + 1);
}

// A rate-limit answer (a 429, a WHOIS text) makes the service leave that registry alone while
// its Retry-After, or the back-off, lasts.
TEST_F(ServiceTest, RateLimitedRegistryIsNotAskedAgainWhileItsRetryAfterLasts) {
    struct Row {
        std::size_t row;
        const RawServer* fake;
        // Below the 120 seconds sent in the 429, so that time passing before the second check does
        // not fail the test; the WHOIS text names no time, so at least 1 is asked for there.
        int minRetryAfter;
    };
    const Row rows[] = {{kTv, &fakes().rateLimited, 100}, {kOrgCn, &fakes().busyWhois, 1}};
    auto daemon = startDaemon();
    for (const Row& row : rows) {
        const std::size_t before = row.fake->requests().size();
        // Two different labels, so that a cached answer cannot explain why the second check sends
        // no request; only the registry's pause can.
        const Answer first = ask(daemon->port(), "first", row.row);
        EXPECT_EQ(first.status, 503);
        EXPECT_GE(std::stoi(first.retryAfter), row.minRetryAfter);
        ASSERT_EQ(row.fake->requests().size(), before + 1);

        const auto start = Clock::now();
        const Answer second = ask(daemon->port(), "second", row.row);
        EXPECT_EQ(second.status, 503);
        EXPECT_GE(std::stoi(second.retryAfter), row.minRetryAfter);
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_EQ(row.fake->requests().size(), before + 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Names: the window's label becomes the registry's A-label, or a 400 and no registry request.

struct NameRow {
    const char* what;
    std::string label;
    std::size_t row;
    std::string asked;  // the name the registry is asked for; empty: refused with 400
};

void PrintTo(const NameRow& row, std::ostream* out) {
    *out << row.what;
}

class Names : public ServiceTest, public ::testing::WithParamInterface<NameRow> {};

// Accepted labels must cause exactly one registry request with the exact name, refused ones none
// at either fake. Caching is off so that a stored verdict cannot take the place of the request.
TEST_P(Names, BecomeTheRegistrysNameOrAreRefused) {
    static std::unique_ptr<DaemonProcess> daemon;
    if (!daemon) {
        daemon = startDaemon({"--ttl-registered", "0", "--ttl-free", "0"});
    }
    const NameRow& row = GetParam();
    const auto rdapBefore = fakes().rdap.requests().size();
    const auto whoisBefore = fakes().whois.requests().size();

    const Answer answer = ask(daemon->port(), row.label, row.row);
    if (row.asked.empty()) {
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(windowCheck(*daemon, row.label, row.row).verdict, CheckVerdict::QueryFailed);
        EXPECT_EQ(fakes().rdap.requests().size(), rdapBefore);
        EXPECT_EQ(fakes().whois.requests().size(), whoisBefore);
        return;
    }
    EXPECT_EQ(answer.status, 200);
    // cn is the one suffix in the table that goes to WHOIS, where the whole request is the name
    // and CR LF; the com rows show theirs in the RDAP path.
    if (row.row == kCn) {
        const auto asked = fakes().whois.requests();
        ASSERT_EQ(asked.size(), whoisBefore + 1);
        EXPECT_EQ(asked.back().bytes, row.asked + "\r\n");
    } else {
        const auto asked = fakes().rdap.requests();
        ASSERT_EQ(asked.size(), rdapBefore + 1);
        EXPECT_EQ(requestPath(asked.back().bytes), "/rdap/domain/" + row.asked);
    }
}

// 63 bytes is the longest label DNS allows, so 63 letters pass and 64 are refused. Hyphens are
// accepted inside a label but not at its ends, and a dot is refused because it would add a level
// to the name.
const NameRow kNames[] = {
    {"chinese", "\xD6\xD0\xCE\xC4", kCn, "xn--fiq228c.cn"},
    {"mixed_case", "MiXeD", kCom, "mixed.com"},
    {"inner_hyphen", "a-b", kCom, "a-b.com"},
    {"longest_label", std::string(63, 'a'), kCom, std::string(63, 'a') + ".com"},
    {"label_too_long", std::string(64, 'a'), kCom, ""},
    {"leading_hyphen", "-ab", kCom, ""},
    {"trailing_hyphen", "ab-", kCom, ""},
    {"dotted", "ab.cd", kCom, ""},
    {"blank_inside", "ab cd", kCom, ""},
    {"underscore", "a_b", kCom, ""},
    {"not_gbk", "\xFF\xFF", kCom, ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, Names, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// Requests: what reaches the service decides the status; nothing is ever forwarded.

struct RequestRow {
    const char* what;
    std::string request;  // sent as is, on its own connection
    int status;
};

void PrintTo(const RequestRow& row, std::ostream* out) {
    *out << row.what;
}

class Requests : public ServiceTest, public ::testing::WithParamInterface<RequestRow> {};

// Connection: close asks the service to end the connection after its answer, so the raw reader is
// not left waiting on a connection kept alive.
std::string get(const std::string& target, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: check.example\r\nConnection: close\r\n\r\n";
}

// A request under the service's own Host ("{port}" stands for its port), with `lines` (each
// ending in CR LF) after it and `body` after the head.
std::string own(const std::string& start, const std::string& lines = {},
                const std::string& body = {}) {
    return start + " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n" + lines + "\r\n" +
           body;
}

std::string withPort(std::string text, int port) {
    for (std::size_t at = 0; (at = text.find("{port}", at)) != std::string::npos;) {
        text.replace(at, 6, std::to_string(port));
    }
    return text;
}

TEST_P(Requests, GetTheirStatus) {
    static std::unique_ptr<DaemonProcess> daemon;
    if (!daemon) {
        daemon = startDaemon();
    }
    const RequestRow& row = GetParam();
    const std::string answer =
        rawExchange(daemon->port(), withPort(row.request, daemon->port()), 10s);
    ASSERT_GE(answer.size(), 12u) << "no answer";
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(row.status)) << answer;
    // The service answers the check itself: an absolute-form target's host is never contacted.
    EXPECT_EQ(answer.find("elsewhere"), std::string::npos);
    EXPECT_EQ(answer.find("<script"), std::string::npos);
}

// Used to build the table below, so it must stay above it: these objects are initialised from top
// to bottom. The label has no script, so the fake answers 404 and the check ends as free with
// status 200.
const std::string kCheck = "/cgi-bin/Check.cgi?domain=nobody&big5=n&com=yes";

const RequestRow kRequests[] = {
    {"origin_form", get(kCheck), 200},
    {"absolute_form_naming_another_host", get("http://elsewhere.example:81" + kCheck), 200},
    {"absolute_form_upper_case_scheme", get("HTTP://elsewhere.example" + kCheck), 200},
    {"head", get(kCheck, "HEAD"), 200},
    {"post", get(kCheck, "POST"), 405},
    {"connect", "CONNECT elsewhere.example:443 HTTP/1.1\r\nHost: elsewhere.example:443\r\n\r\n",
     405},
    {"other_path", get("/index.html"), 404},
    {"check_path_other_case", get("/cgi-bin/check.cgi?domain=nobody&big5=n&com=yes"), 404},
    {"https_absolute_form", get("https://elsewhere.example" + kCheck), 404},
    {"no_key", get("/cgi-bin/Check.cgi?domain=nobody&big5=n"), 400},
    {"two_keys", get("/cgi-bin/Check.cgi?domain=nobody&big5=n&com=yes&net=yes"), 400},
    {"unknown_key", get("/cgi-bin/Check.cgi?domain=nobody&big5=n&xyz=yes"), 400},
    {"no_label", get("/cgi-bin/Check.cgi?domain=&big5=n&com=yes"), 400},
    {"label_not_gbk", get("/cgi-bin/Check.cgi?domain=%FF%FF&big5=n&com=yes"), 400},
    {"broken_escape", get("/cgi-bin/Check.cgi?domain=ab%2&big5=n&com=yes"), 400},
    {"markup_in_label", get("/cgi-bin/Check.cgi?domain=%3Cscript%3E&big5=n&com=yes"), 400},
    {"request_line_too_long",
     get("/cgi-bin/Check.cgi?domain=" + std::string(40000, 'a') + "&big5=n&com=yes"), 414},
    {"header_block_too_large",
     "GET " + kCheck + " HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(40000, 'a') + "\r\n\r\n",
     431},
    {"health", get("/healthz"), 200},
    {"metrics", own("GET /metrics"), 200},
    // A page elsewhere rebound to this address reads no counters.
    {"metrics_under_a_foreign_host", get("/metrics"), 421},
    {"metrics_from_a_foreign_origin", own("GET /metrics", "Origin: https://evil.example\r\n"), 403},
    // Header lines a balancer on the way could read otherwise than the service.
    {"two_host_headers", own("GET /v1/check?name=nobody.com", "Host: 127.0.0.1:{port}\r\n"), 400},
    {"two_host_headers_on_the_window_path",
     "GET " + kCheck + " HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", 400},
    {"blank_before_a_colon", "GET /healthz HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400},
    {"blank_in_a_header_name", own("GET /healthz", "X Forwarded: a\r\n"), 400},
    {"header_line_without_a_colon", own("GET /healthz", "Forwarded\r\n"), 400},
    {"differing_content_lengths",
     own("POST /v1/check",
         "Content-Type: text/plain\r\nContent-Length: 11\r\nContent-Length: 30\r\n",
         "nobody.com\n"),
     400},
    {"content_length_twice_the_same",
     own("POST /v1/check",
         "Content-Type: text/plain\r\nContent-Length: 11\r\nContent-Length: 11\r\n",
         "nobody.com\n"),
     200},
    {"content_length_with_chunked",
     own("POST /v1/check",
         "Content-Type: text/plain\r\nContent-Length: 11\r\nTransfer-Encoding: chunked\r\n",
         "b\r\nnobody.com\n\r\n0\r\n\r\n"),
     400},
    {"chunked_alone",
     own("POST /v1/check", "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n",
         "b\r\nnobody.com\n\r\n0\r\n\r\n"),
     200},
    // Another site's page may not make the user's service ask a registry; the user's own
    // typing (none) and this service's pages may.
    {"cross_site_api_check", own("GET /v1/check?name=nobody.com", "Sec-Fetch-Site: cross-site\r\n"),
     403},
    {"cross_site_bulk",
     own("POST /v1/check", "Sec-Fetch-Site: cross-site\r\nContent-Length: 11\r\n", "nobody.com\n"),
     403},
    {"cross_site_suffixes", own("GET /v1/suffixes", "Sec-Fetch-Site: cross-site\r\n"), 403},
    {"cross_site_window_check", own("GET " + kCheck, "Sec-Fetch-Site: Cross-Site\r\n"), 403},
    {"same_origin_api_check",
     own("GET /v1/check?name=nobody.com", "Sec-Fetch-Site: same-origin\r\n"), 200},
    {"same_site_window_check", own("GET " + kCheck, "Sec-Fetch-Site: same-site\r\n"), 200},
    {"typed_address_window_check", own("GET " + kCheck, "Sec-Fetch-Site: none\r\n"), 200},
};

INSTANTIATE_TEST_SUITE_P(Rows, Requests, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(ServiceTest, HeadAnswersWithoutABody) {
    auto daemon = startDaemon();
    const std::string answer = rawExchange(daemon->port(), get(kCheck, "HEAD"), 10s);
    EXPECT_NE(answer.find("Content-Type: text/html; charset=GBK"), std::string::npos) << answer;
    // Skips the 4 bytes that end the headers and expects nothing after them. If they were not
    // found, npos + 4 would wrap round to 3, and the rest of the answer would make the comparison
    // fail.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");
}

// ---------------------------------------------------------------------------------------------
// Cache, shared lookups and the per-registry limit, counted at the fake registry.

TEST_F(ServiceTest, VerdictsAreCachedAndUnknownsAreNot) {
    fakes().setRdap({
        {"kept", {Step::send(rdapReply(200, domainObject("kept.com")))}},
        {"flaky", {Step::send(rdapReply(500, "{}"))}},
    });
    auto daemon = startDaemon({"--ttl-registered", "60", "--ttl-free", "60"});
    // kept is registered by its script, spare has none and is free, flaky fails with 500. Three
    // rounds leave one request for each of the first two and three for flaky, since a failure must
    // be tried again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ask(daemon->port(), "kept", kCom).status, 200);
        EXPECT_EQ(ask(daemon->port(), "spare", kCom).status, 200);
        EXPECT_EQ(ask(daemon->port(), "flaky", kCom).status, 503);
    }
    EXPECT_EQ(fakes().rdapRequests("kept"), 1);
    EXPECT_EQ(fakes().rdapRequests("spare"), 1);
    EXPECT_EQ(fakes().rdapRequests("flaky"), 3);
    EXPECT_TRUE(daemon->waitForLine(" kept.com registered cache ", 5s));
}

TEST_F(ServiceTest, ZeroTimeToLiveTurnsCachingOff) {
    fakes().setRdap({{"fresh", {Step::send(rdapReply(200, domainObject("fresh.com")))}}});
    auto daemon = startDaemon({"--ttl-registered", "0"});
    const int before = fakes().rdapRequests("fresh");
    EXPECT_EQ(ask(daemon->port(), "fresh", kCom).status, 200);
    EXPECT_EQ(ask(daemon->port(), "fresh", kCom).status, 200);
    EXPECT_EQ(fakes().rdapRequests("fresh") - before, 2);
}

// Checks of one name that arrive while its lookup runs share that one registry request.
TEST_F(ServiceTest, ConcurrentChecksOfOneNameShareOneRequest) {
    // The 800 ms pause keeps the first lookup open while the other checks arrive; with an instant
    // reply, late ones could be answered from the cache and the count of 1 would prove nothing
    // about sharing.
    fakes().setRdap(
        {{"popular", {Step::pause(800), Step::send(rdapReply(200, domainObject("popular.com")))}}});
    auto daemon = startDaemon({"--lookup-timeout", "10"});
    std::vector<std::future<CheckVerdict>> checks;
    for (int i = 0; i < 20; ++i) {
        // launch::async forces a thread for each check; deferred ones would run one after another
        // in get().
        checks.push_back(std::async(std::launch::async,
                                    [&] { return windowCheck(*daemon, "popular", kCom).verdict; }));
    }
    for (auto& check : checks) {
        EXPECT_EQ(check.get(), CheckVerdict::Registered);
    }
    EXPECT_EQ(fakes().rdapRequests("popular"), 1);
}

// With at most two requests per registry, six slow lookups reach it two at a time, and all
// still finish within the lookup limit.
TEST_F(ServiceTest, PerRegistryLimitHoldsTheRestInTurn) {
    constexpr int kPauseMs = 700;
    Registries::Scripts scripts;
    for (int i = 0; i < 6; ++i) {
        const std::string label = "slow" + std::to_string(i);
        scripts[label] = {Step::pause(kPauseMs),
                          Step::send(rdapReply(200, domainObject(label + ".com")))};
    }
    fakes().setRdap(scripts);
    auto daemon = startDaemon({"--per-registry", "2", "--lookup-timeout", "10"});
    const std::size_t before = fakes().arrivals().size();
    std::vector<std::future<CheckVerdict>> checks;
    for (int i = 0; i < 6; ++i) {
        // i is copied because the loop changes it while the threads run; the daemon is captured by
        // reference and outlives the futures, whose destructors wait for their threads.
        checks.push_back(std::async(std::launch::async, [&, i] {
            return windowCheck(*daemon, "slow" + std::to_string(i), kCom).verdict;
        }));
    }
    for (auto& check : checks) {
        EXPECT_EQ(check.get(), CheckVerdict::Registered);
    }
    const auto arrivals = fakes().arrivals();
    ASSERT_EQ(arrivals.size() - before, 6u);
    // No request may arrive while two others are still being answered.
    for (std::size_t i = before + 2; i < arrivals.size(); ++i) {
        // Request i may start only when one of the two before it is done, so it comes at least one
        // pause after request i - 2. With arrivals at 0, 5, 705 and 710 ms the differences are 705
        // both times; a third request let through early would show about 10. The 200 ms are slack
        // for timing.
        EXPECT_GE(arrivals[i] - arrivals[i - 2], std::chrono::milliseconds(kPauseMs - 200))
            << "request " << i - before;
    }
}

// --registry-interval spaces the requests to one registry, whichever suffix of its family asks.
TEST_F(ServiceTest, RegistryIntervalSpacesTheRequestsOfTheWholeFamily) {
    constexpr auto kInterval = std::chrono::milliseconds(400);
    // The fake reads each request a little after the service sends it, not always equally so.
    constexpr auto kJitter = std::chrono::milliseconds(40);
    auto daemon = startDaemon({"--registry-interval", "cn=0.4", "--lookup-timeout", "10"});
    const std::size_t before = fakes().whois.requests().size();
    std::vector<std::future<CheckVerdict>> checks;
    // Mixes cn and com.cn, so spacing kept separately for each suffix would let two requests
    // through close together.
    const std::size_t rows[] = {kCn, kComCn, kCn};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        checks.push_back(std::async(std::launch::async, [&, i] {
            return windowCheck(*daemon, "spaced" + std::to_string(i), rows[i]).verdict;
        }));
    }
    for (auto& check : checks) {
        EXPECT_EQ(check.get(), CheckVerdict::NotRegistered);
    }
    const auto requests = fakes().whois.requests();
    ASSERT_EQ(requests.size() - before, 3u);
    for (std::size_t i = before + 1; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].at - requests[i - 1].at, kInterval - kJitter) << "request " << i;
    }
}

// A stalled registry holds up neither other registries nor the cache.
TEST_F(ServiceTest, AStalledRegistryHoldsUpNothingElse) {
    fakes().setRdap({{"stuck0", {Step::hang()}},
                     {"stuck1", {Step::hang()}},
                     {"known", {Step::send(rdapReply(200, domainObject("known.com")))}}});
    auto daemon = startDaemon({"--lookup-timeout", "6"});
    EXPECT_EQ(ask(daemon->port(), "known", kCom).status, 200);
    std::vector<std::future<Answer>> stalled;
    // Eight checks on two names, four each; checks of one name share a lookup, so at most two
    // lookups hang at the registry and not eight.
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::async(std::launch::async, [&, i] {
            return ask(daemon->port(), "stuck" + std::to_string(i % 2), kCom);
        }));
    }
    // The timing starts only after a hanging request has reached the fake; before that, quick
    // answers would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return fakes().rdapRequests("stuck0") == 1; }, 5s));
    const auto start = Clock::now();
    EXPECT_EQ(ask(daemon->port(), "known", kCom).status, 200);
    EXPECT_EQ(ask(daemon->port(), "nobody", kCn).status, 200);
    EXPECT_LT(Clock::now() - start, 2s);
    for (auto& check : stalled) {
        EXPECT_EQ(check.get().status, 503);
    }
}

// ---------------------------------------------------------------------------------------------
// Operating it.

TEST_F(ServiceTest, OverridesAreAnsweredWithoutAskingARegistry) {
    // The file is written in UTF-8 while the window sends GBK: E4 B8 AD E6 96 87 and D6 D0 CE C4
    // are the same two characters, so a match needs both brought to one form.
    const std::string file = writeFile(s_dir / "overrides",
                                       "# known names\n"
                                       "ours.com registered\n"
                                       "\xE4\xB8\xAD\xE6\x96\x87.cn free\n");
    auto daemon = startDaemon({"--overrides", file});
    const auto rdapBefore = fakes().rdap.requests().size();
    const auto whoisBefore = fakes().whois.requests().size();
    EXPECT_EQ(windowCheck(*daemon, "ours", kCom).verdict, CheckVerdict::Registered);
    EXPECT_EQ(windowCheck(*daemon, "\xD6\xD0\xCE\xC4", kCn).verdict, CheckVerdict::NotRegistered);
    EXPECT_EQ(fakes().rdap.requests().size(), rdapBefore);
    EXPECT_EQ(fakes().whois.requests().size(), whoisBefore);
    EXPECT_TRUE(daemon->waitForLine(" 127.0.0.1 ours.com registered override ", 5s));
}

TEST_F(ServiceTest, BadOptionsAndFilesStopItAtOnce) {
    const std::string badOverrides = writeFile(s_dir / "bad-overrides", "ours.com maybe\n");
    const std::string badBootstrap = writeFile(s_dir / "bad-dns.json", "{\"services\": 3}");
    const std::vector<std::vector<std::string>> rows = {
        {"--overrides", badOverrides}, {"--rdap-bootstrap", badBootstrap},
        {"--whois", "cn=bad host"},    {"--lookup-timeout", "-1"},
        {"--listen", "999.0.0.1:1"},   {"--registry-interval", "cn=soon"},
        {"--registry-interval", "cn"}, {"--max-queued-per-client", "0"},
    };
    for (const auto& args : rows) {
        EXPECT_THROW(DaemonProcess(DOMAINREG_CHECKD_EXECUTABLE, args, 5s), std::runtime_error)
            << args[0];
    }
}

TEST_F(ServiceTest, MetricsCountChecksRegistriesAndCacheHits) {
    fakes().setRdap({{"counted", {Step::send(rdapReply(200, domainObject("counted.com")))}}});
    auto daemon = startDaemon();
    ask(daemon->port(), "counted", kCom);
    ask(daemon->port(), "counted", kCom);
    ask(daemon->port(), "x", kBiz);
    const std::string metrics =
        rawExchange(daemon->port(), withPort(own("GET /metrics"), daemon->port()), 10s);
    const std::string rdapHost = "127.0.0.1:" + std::to_string(fakes().rdap.port());
    for (const std::string& expected : std::vector<std::string>{
             "domainreg_checks_total{verdict=\"registered\"} 2\n",
             "domainreg_checks_total{verdict=\"unknown\"} 1\n",
             "domainreg_cache_hits_total 1\n",
             "domainreg_registry_requests_total{host=\"" + rdapHost + "\"} 1\n",
             "domainreg_registry_failures_total{host=\"127.0.0.1:",
             "domainreg_check_duration_seconds_count 3\n",
         }) {
        EXPECT_NE(metrics.find(expected), std::string::npos) << expected << "\n" << metrics;
    }
}

// SIGTERM, and SIGHUP as well (the terminal that ran it closed): no new connections, the check
// in flight still gets its answer, exit 0.
struct StopRow {
    const char* what;  // also the label checked while it stops
    int signal;
};

class Stops : public ServiceTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(Stops, AfterFinishingTheChecksInFlight) {
    const std::string label = GetParam().what;
    fakes().setRdap(
        {{label, {Step::pause(1000), Step::send(rdapReply(200, domainObject(label + ".com")))}}});
    auto daemon = startDaemon();
    auto inFlight =
        std::async(std::launch::async, [&] { return windowCheck(*daemon, label, kCom).verdict; });
    ASSERT_TRUE(waitUntil([&] { return fakes().rdapRequests(label) == 1; }, 5s));
    const int port = daemon->port();
    ASSERT_EQ(::kill(daemon->pid(), GetParam().signal), 0);
    EXPECT_EQ(inFlight.get(), CheckVerdict::Registered);
    EXPECT_TRUE(daemon->waitForLine("domainreg-checkd: stopped", 15s));
    EXPECT_EQ(daemon->stop(5s), 0);
    EXPECT_EQ(rawExchange(port, get("/healthz"), 2s), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Stops,
                         ::testing::Values(StopRow{"onterm", SIGTERM}, StopRow{"onhangup", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.what); });

// The IANA referral runs a thread of its own from start-up on: a stop signal the moment the
// port opens, and a second one while the checks in flight finish, still end in exit 0 with
// every check answered.
TEST_F(ServiceTest, StopSignalsAtStartAndDuringTheDrainEndInExitZero) {
    const std::vector<std::string> withReferral = {"--iana-whois", "127.0.0.1:1"};
    for (int start = 0; start < 5; ++start) {
        auto daemon = startDaemon(withReferral);
        ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
        EXPECT_EQ(daemon->stop(10s), 0) << "start " << start;
    }

    const std::string label = "drained";
    fakes().setRdap(
        {{label, {Step::pause(1000), Step::send(rdapReply(200, domainObject(label + ".com")))}}});
    auto daemon = startDaemon(withReferral);
    auto inFlight =
        std::async(std::launch::async, [&] { return windowCheck(*daemon, label, kCom).verdict; });
    ASSERT_TRUE(waitUntil([&] { return fakes().rdapRequests(label) == 1; }, 5s));
    ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
    ASSERT_TRUE(daemon->waitForLine("finishing the checks in flight", 5s));
    ASSERT_EQ(::kill(daemon->pid(), SIGHUP), 0);
    EXPECT_EQ(inFlight.get(), CheckVerdict::Registered);
    EXPECT_TRUE(daemon->waitForLine("domainreg-checkd: stopped", 15s));
    EXPECT_EQ(daemon->stop(5s), 0);
}

}  // namespace
