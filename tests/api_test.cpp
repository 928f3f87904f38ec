// The service's JSON API as a real process, against fake registries on loopback: RDAP over
// real TLS with a test CA, WHOIS over plain TCP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/apiclient.h"
#include "tests/support/checkservice.h"
#include "tests/support/curlenv.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/rawserver.h"
#include "tests/support/testpki.h"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Registered before the program's tests run. Environments are set up in the order of registration
// and torn down in reverse, so this one is ready before SharedFakes below and outlasts it.
// GoogleTest owns the object.
const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Given to the daemon as --lookup-timeout too, so the tests' bound on an answer moves with the
// daemon's own limit.
constexpr auto kLookupLimit = 5s;
constexpr auto kSlack = 3s;
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// A registered name in its redemption period, with every detail the API passes on, shaped as
// registries write it (RFC 9083): upper-case names, events in no order, a registrar vCard.
const std::string kDetailedReply = R"({"objectClassName":"domain","ldhName":"DETAILED.COM",
  "status":["client transfer prohibited","redemption period"],
  "events":[{"eventAction":"expiration","eventDate":"2026-12-01T04:00:00Z"},
            {"eventAction":"last changed","eventDate":"2026-12-02T09:30:00+08:00"},
            {"eventAction":"registration","eventDate":"1995-08-14T04:00:00Z"}],
  "entities":[{"objectClassName":"entity","roles":["registrar"],
    "vcardArray":["vcard",[["version",{},"text","4.0"],["fn",{},"text","Example Registrar, Inc."]]]}],
  "nameservers":[{"objectClassName":"nameserver","ldhName":"A.NS.EXAMPLE"},
                 {"objectClassName":"nameserver","ldhName":"b.ns.example"}],
  "notices":[{"title":"Terms of Use","description":["..."]}]})";

// Labels the fakes answer in their own way; every other label is free.
Script rdapFor(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string label = firstLabel(name);
    if (label.starts_with("taken")) {
        return {Step::send(rdapReply(200, domainObject(name)))};
    }
    if (label == "detailed") {
        return {Step::send(rdapReply(200, kDetailedReply))};
    }
    if (label == "failing") {
        return {Step::send(rdapReply(500, "{}"))};
    }
    if (label.starts_with("backoff")) {
        return {Step::send(rdapReply(429, "", "Retry-After: 2\r\n"))};
    }
    if (label.starts_with("slow")) {
        return {Step::pause(100), Step::send(rdapReply(404, R"({"errorCode":404})"))};
    }
    return {Step::send(rdapReply(404, R"({"errorCode":404})"))};
}

Script whoisFor(const std::string& query) {
    // DENIC is asked in its own query form and answers in its own shape (2024).
    constexpr std::string_view kDenicQuery = "-T dn,ace ";
    if (query.starts_with(kDenicQuery)) {
        const std::string name =
            query.substr(kDenicQuery.size(), query.find('\r') - kDenicQuery.size());
        if (firstLabel(name).starts_with("taken")) {
            return {Step::send("Domain: " + name +
                               "\r\nNserver: ns1.example.net\r\nStatus: connect\r\n"
                               "Changed: 2024-03-01T10:00:00+01:00\r\n"),
                    Step::close()};
        }
        return {Step::send("Domain: " + name + "\r\nStatus: free\r\n"), Step::close()};
    }
    const std::string label = firstLabel(query);
    if (label.starts_with("taken")) {
        return {Step::send("Domain Name: " + query.substr(0, query.find('\r')) + "\r\n"),
                Step::close()};
    }
    if (label == "kept") {
        return {Step::send("the domain you want to register is reserved.\r\n"), Step::close()};
    }
    return {Step::send("No matching record.\r\n"), Step::close()};
}

// Four RDAP registries (com, net, org, info) and the .cn WHOIS server.
class Registries {
public:
    // The index ties this table to the rdap vector: rdap[i] is the server for kTlds[i], in the
    // bootstrap file as in the tests.
    static constexpr const char* kTlds[] = {"com", "net", "org", "info"};

    Registries() {
        // The servers share one certificate authority, the one whose file startDaemon passes as
        // --cacert; without it the daemon could not verify them.
        for (int i = 0; i < 4; ++i) {
            rdap.push_back(std::make_unique<RawServer>(
                tlsServer(pki, CertKind::Good,
                          [](const RecordedRequest& r) { return rdapFor(requestPath(r.bytes)); })));
        }
        ServerOptions options;
        // A WHOIS request is a single line, so the end of the line is what completes it.
        options.framing = Framing::Line;
        options.responder = [](const RecordedRequest& r) { return whoisFor(r.bytes); };
        whois = std::make_unique<RawServer>(options);
    }

    std::string bootstrapJson() const {
        std::string services;
        for (int i = 0; i < 4; ++i) {
            services += std::string(i ? "," : "") + "[[\"" + kTlds[i] +
                        "\"],[\"https://127.0.0.1:" + std::to_string(rdap[i]->port()) +
                        "/rdap/\"]]";
        }
        return R"({"version":"1.0","services":[)" + services + "]}";
    }

    // Every name the fakes were asked for, with how often.
    std::map<std::string, int> asked() const {
        // Counts run from the start of the program and cover every daemon it has started. A test
        // that shares names with another has to take a snapshot first and compare differences.
        std::map<std::string, int> names;
        for (const auto& server : rdap) {
            for (const auto& request : server->requests()) {
                const std::string path = requestPath(request.bytes);
                ++names[path.substr(path.rfind('/') + 1)];
            }
        }
        for (const auto& request : whois->requests()) {
            // The query's line end is cut off, so that WHOIS names have the same form as those
            // from RDAP paths.
            ++names[request.bytes.substr(0, request.bytes.find('\r'))];
        }
        return names;
    }
    // Repeated lookups count each time. Equal values before and after a request show that it led
    // to no lookup.
    std::size_t requestCount() const {
        std::size_t count = 0;
        for (const auto& [name, times] : asked()) {
            count += times;
        }
        return count;
    }

    // Declared before the servers built from it: members are destroyed in reverse order, so the
    // servers go first.
    TestPki pki;
    std::vector<std::unique_ptr<RawServer>> rdap;
    std::unique_ptr<RawServer> whois;
};

// The fakes and one daemon without options of its own, shared by every test of the program.
class SharedFakes : public ::testing::Environment {
public:
    void SetUp() override {
        // The process id keeps apart test programs that run at the same time.
        dir = std::filesystem::temp_directory_path() / ("checkd-api-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        registries = std::make_unique<Registries>();
    }
    void TearDown() override {
        // The daemon goes before the fakes it talks to, and the directory goes last, after the
        // processes that were given files from it.
        daemon.reset();
        registries.reset();
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    std::unique_ptr<Registries> registries;
    std::unique_ptr<DaemonProcess> daemon;
};

// The registration returns the base type, hence the cast. The pointer is valid from here on, but
// its registries exist only after SetUp, so nothing may use them during static initialization.
auto* const sharedFakes =
    static_cast<SharedFakes*>(::testing::AddGlobalTestEnvironment(new SharedFakes));

class ApiTest : public ::testing::Test {
protected:
    // Starts a separate process with a cache and counters of its own, for tests that need a fresh
    // state or other options. It rewrites dns.json at each call with the same content, since the
    // fakes keep their ports for the whole run.
    static std::unique_ptr<DaemonProcess> startDaemon(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "--rdap-bootstrap",  writeFile(dir() / "dns.json", fakes().bootstrapJson()),
            "--whois",           "cn=127.0.0.1:" + std::to_string(fakes().whois->port()),
            "--cacert",          fakes().pki.caFile(),
            "--lookup-timeout",  std::to_string(std::chrono::seconds(kLookupLimit).count()),
            "--connect-timeout", "1",
        };
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<DaemonProcess>(DOMAINREG_CHECKD_EXECUTABLE, args);
    }

    // Started by the first test that asks and kept until TearDown, so its cache carries over from
    // test to test. A test that expects "rdap" or "whois" as the source must use a name no other
    // test asks of this daemon. The limit of 1000 is the one the suffix list and the over_bulk_max
    // row expect.
    static DaemonProcess& shared() {
        if (!sharedFakes->daemon) {
            sharedFakes->daemon = startDaemon({"--bulk-max", "1000"});
        }
        return *sharedFakes->daemon;
    }

    static Registries& fakes() { return *sharedFakes->registries; }
    static const std::filesystem::path& dir() { return sharedFakes->dir; }
};

// Text that does not parse gives a discarded value instead of an exception. Check is_object()
// before reading fields: value() throws on anything that is not an object.
json parsed(const std::string& text) {
    return json::parse(text, nullptr, false);
}

// ---------------------------------------------------------------------------------------------
// One name: each verdict with its fields, whatever form the name is written in.

struct CheckRow {
    const char* what;
    std::string name;  // as the client writes it, before percent-encoding
    long status;
    std::string verdict;
    std::string aLabel;
    std::string unicode;
    std::string source;
    std::string reasonCode = {};   // unknown only
    std::string reducedFrom = {};  // a URL's or e-mail address's host
};

// GoogleTest finds this overload by the argument's type and prints the row's label in messages,
// instead of the bytes of the struct.
void PrintTo(const CheckRow& row, std::ostream* out) {
    *out << row.what;
}

class SingleCheck : public ApiTest, public ::testing::WithParamInterface<CheckRow> {};

TEST_P(SingleCheck, AnswersOneObjectWithItsFields) {
    const CheckRow& row = GetParam();
    const auto start = Clock::now();
    const ApiAnswer answer = apiGet(shared().port(), "/v1/check?name=" + percentEncoded(row.name));
    EXPECT_LT(Clock::now() - start, kLookupLimit + kSlack);
    ASSERT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
    const json object = parsed(answer.body);
    ASSERT_TRUE(object.is_object()) << answer.body;
    EXPECT_EQ(object.value("name", ""), row.aLabel);
    EXPECT_EQ(object.value("unicode", ""), row.unicode);
    EXPECT_EQ(object.value("verdict", ""), row.verdict);
    EXPECT_EQ(object.value("source", ""), row.source);
    EXPECT_TRUE(std::regex_match(object.value("checked_at", ""), kRfc3339)) << answer.body;
    EXPECT_EQ(object.value("registry", ""), "127.0.0.1") << answer.body;
    EXPECT_FALSE(object.contains("input"));
    EXPECT_EQ(object.value("reduced_from", ""), row.reducedFrom) << answer.body;
    if (row.verdict == "unknown") {
        EXPECT_FALSE(object.value("reason", "").empty());
        EXPECT_EQ(object.value("reason_code", ""), row.reasonCode) << answer.body;
        EXPECT_GE(object.value("retry_after", 0), 1);
        EXPECT_EQ(answer.header("retry-after"), std::to_string(object.value("retry_after", 0)));
    } else {
        EXPECT_FALSE(object.contains("reason"));
        EXPECT_FALSE(object.contains("retry_after"));
    }
}

const CheckRow kChecks[] = {
    {"registered_over_rdap", "taken.com", 200, "registered", "taken.com", "taken.com", "rdap"},
    {"free_over_rdap", "nobody.net", 200, "free", "nobody.net", "nobody.net", "rdap"},
    {"upper_case_and_final_dot", "Taken1.ORG.", 200, "registered", "taken1.org", "taken1.org",
     "rdap"},
    {"u_label", "\xE4\xB8\xAD\xE6\x96\x87.info", 200, "free", "xn--fiq228c.info",
     "\xE4\xB8\xAD\xE6\x96\x87.info", "rdap"},
    {"a_label", "xn--fiqs8s.com", 200, "free", "xn--fiqs8s.com", "\xE4\xB8\xAD\xE5\x9B\xBD.com",
     "rdap"},
    {"whois_second_level_suffix", "taken2.com.cn", 200, "registered", "taken2.com.cn",
     "taken2.com.cn", "whois"},
    {"whois_free", "nobody.cn", 200, "free", "nobody.cn", "nobody.cn", "whois"},
    {"whois_reserved", "kept.cn", 200, "reserved", "kept.cn", "kept.cn", "whois"},
    {"registry_fails", "failing.com", 503, "unknown", "failing.com", "failing.com", "rdap",
     "rdap-server-error"},
    {"full_width_forms", "ｔａｋｅｎ３．ＣＯＭ", 200, "registered", "taken3.com", "taken3.com",
     "rdap"},
    {"ideographic_full_stop", "taken4。com", 200, "registered", "taken4.com", "taken4.com", "rdap"},
    {"pasted_url", "https://user@Taken5.com:8443/path?q=1#top", 200, "registered", "taken5.com",
     "taken5.com", "rdap", "", "url"},
    {"url_without_scheme", "taken6.com/about", 200, "registered", "taken6.com", "taken6.com",
     "rdap", "", "url"},
    {"pasted_email_address", "mailto:Someone@taken7.net", 200, "registered", "taken7.net",
     "taken7.net", "rdap", "", "email"},
};

// The label completes the test's name, as in
// Rows/SingleCheck.AnswersOneObjectWithItsFields/whois_free, so one row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Rows, SingleCheck, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.what); });

// The same names in a bulk, each written in every form it has and one of them twice: every
// line carries the name and U-label of its lookup and the input it answers, and each name is
// asked of its registry once, however many inputs share it.
TEST_F(ApiTest, BulkLinesCarryTheirNamesFieldsAndEachTheirOwnInput) {
    auto daemon = startDaemon();                   // nothing cached
    std::map<std::string, const CheckRow*> rowOf;  // by input
    std::map<std::string, int> expected;           // input -> lines
    json names = json::array();
    for (const CheckRow& row : kChecks) {
        // Forms that coincide are added once, because emplace refuses a key it already has.
        // "Taken1.ORG." gives two inputs, itself and taken1.org, while taken.com gives one. The
        // nine rows come to 12 inputs.
        for (const std::string& input : {row.name, row.aLabel, row.unicode}) {
            if (rowOf.emplace(input, &row).second) {
                names.push_back(input);
                ++expected[input];
            }
        }
    }
    // The thirteenth input repeats the first, so two lines must come back for taken.com.
    names.push_back(kChecks[0].name);
    ++expected[kChecks[0].name];
    // Other tests may already have asked for these names through another daemon, so the lookups
    // are counted from here.
    const auto asked = fakes().asked();

    const ApiAnswer answer = apiPost(daemon->port(), names.dump());
    ASSERT_EQ(answer.status, 200);
    std::map<std::string, int> seen;
    for (const std::string& line : ndjsonLines(answer.body)) {
        const json object = parsed(line);
        ASSERT_TRUE(object.is_object()) << line;
        const std::string input = object.value("input", "");
        ++seen[input];
        const auto row = rowOf.find(input);
        // An unexpected input must stop the test here, before the iterator is dereferenced.
        ASSERT_NE(row, rowOf.end()) << line;
        EXPECT_EQ(object.value("name", ""), row->second->aLabel) << line;
        EXPECT_EQ(object.value("unicode", ""), row->second->unicode) << line;
        EXPECT_EQ(object.value("verdict", ""), row->second->verdict) << line;
        EXPECT_EQ(object.value("source", ""), row->second->source) << line;
    }
    // Equal maps rule out a missing line, a doubled one and a line for an input that was never
    // sent.
    EXPECT_EQ(seen, expected);
    auto after = fakes().asked();
    for (const CheckRow& row : kChecks) {
        // Thirteen inputs, nine names: each must reach its registry once. A name absent from the
        // earlier snapshot counts as zero.
        EXPECT_EQ(after[row.aLabel] - (asked.contains(row.aLabel) ? asked.at(row.aLabel) : 0), 1)
            << row.aLabel;
    }
}

// The details of a reply, each in its field, with the lapse estimate its status and
// last-changed date support; a cached answer keeps them.
TEST_F(ApiTest, RegisteredAnswerCarriesTheRegistrysDetails) {
    const json expected = json::parse(R"({"name":"detailed.com","unicode":"detailed.com",
        "verdict":"registered","status":["client transfer prohibited","redemption period"],
        "registered_at":"1995-08-14T04:00:00Z","expires_at":"2026-12-01T04:00:00Z",
        "updated_at":"2026-12-02T01:30:00Z","registrar":"Example Registrar, Inc.",
        "nameservers":["a.ns.example","b.ns.example"],
        "lapse":{"stage":"redemption period","earliest_free":"2027-01-06T01:30:00Z",
                 "basis":"ICANN gTLD: last change (the registrar's deletion) + 30 d redemption + 5 d pending delete",
                 "rule":"icann-gtld","estimate":true}})");
    for (const char* source : {"rdap", "cache"}) {
        const ApiAnswer answer = apiGet(shared().port(), "/v1/check?name=detailed.com");
        ASSERT_EQ(answer.status, 200) << answer.body;
        json object = parsed(answer.body);
        EXPECT_EQ(object.value("source", ""), source);
        for (const char* key : {"source", "registry", "checked_at"}) {
            object.erase(key);
        }
        EXPECT_EQ(object, expected) << source;
    }
}

// A second ask is answered from the cache, with the time the registry answered.
TEST_F(ApiTest, RepeatedCheckComesFromTheCacheWithTheRegistrysTime) {
    const ApiAnswer first = apiGet(shared().port(), "/v1/check?name=taken-cached.com");
    const ApiAnswer second = apiGet(shared().port(), "/v1/check?name=taken-cached.com");
    const json a = parsed(first.body), b = parsed(second.body);
    EXPECT_EQ(a.value("source", ""), "rdap");
    EXPECT_EQ(b.value("source", ""), "cache");
    EXPECT_EQ(b.value("checked_at", ""), a.value("checked_at", ""));
    EXPECT_EQ(b.value("registry", ""), a.value("registry", ""));
    // The source field alone is the daemon's word; the count at the registry shows that the second
    // answer cost no lookup.
    EXPECT_EQ(fakes().asked()["taken-cached.com"], 1);
}

TEST_F(ApiTest, SuffixesListEveryRouteWithItsSource) {
    const ApiAnswer answer = apiGet(shared().port(), "/v1/suffixes");
    ASSERT_EQ(answer.status, 200);
    const json object = parsed(answer.body);
    // The limit that shared() passes as --bulk-max, so a client can learn it before sending a
    // bulk.
    EXPECT_EQ(object.value("bulk_max", 0), 1000);
    std::map<std::string, json> bySuffix;
    for (const json& entry : object.value("suffixes", json::array())) {
        bySuffix[entry.value("suffix", "")] = entry;
    }
    for (int i = 0; i < 4; ++i) {
        // A suffix missing from the answer gives a null entry here, and value() then throws, which
        // fails the test.
        const json& entry = bySuffix[Registries::kTlds[i]];
        EXPECT_EQ(entry.value("source", ""), "rdap");
        EXPECT_EQ(entry.value("base", ""),
                  "https://127.0.0.1:" + std::to_string(fakes().rdap[i]->port()) + "/rdap/");
    }
    // startDaemon names just cn, yet com.cn must be listed as well, with the same server.
    for (const char* suffix : {"cn", "com.cn"}) {
        EXPECT_EQ(bySuffix[suffix].value("source", ""), "whois");
        EXPECT_EQ(bySuffix[suffix].value("host", ""), fakes().whois->address());
    }
}

TEST_F(ApiTest, CodesServeEveryReasonInBothLanguages) {
    const ApiAnswer answer = apiGet(shared().port(), "/v1/codes");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
    const json object = parsed(answer.body);
    ASSERT_TRUE(object.is_object()) << answer.body;
    const json& timeout = object["reasons"]["timeout"];
    EXPECT_FALSE(timeout.value("en", "").empty());
    EXPECT_EQ(timeout.value("advice", ""), "稍后重试");
    EXPECT_FALSE(object["reasons"]["label-too-long"].value("zh", "").empty());
    EXPECT_EQ(object["statuses"]["redemption period"].value("zh", ""), "赎回期");
    EXPECT_FALSE(object["restrictions"]["government"].value("zh", "").empty());
    EXPECT_FALSE(object["lapse_rules"]["expiration-default"].value("zh", "").empty());
}

// With no options, the bundled tables: every TLD IANA lists with RDAP, the WHOIS servers of the
// rest, the public suffixes under them, and the date of IANA's file. Nothing is looked up.
TEST_F(ApiTest, SuffixesWithNoOptionsCoverEveryTld) {
    DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE, {});
    const ApiAnswer answer = apiGet(daemon.port(), "/v1/suffixes");
    ASSERT_EQ(answer.status, 200);
    const json object = parsed(answer.body);
    EXPECT_EQ(object["rdap_bootstrap"].value("publication", ""), "2026-01-30T00:00:01Z");
    std::size_t routedTlds = 0;
    std::map<std::string, json> bySuffix;
    for (const json& entry : object.value("suffixes", json::array())) {
        const std::string suffix = entry.value("suffix", "");
        routedTlds += suffix.find('.') == std::string::npos && entry.value("source", "") != "none";
        bySuffix[suffix] = entry;
    }
    EXPECT_GE(routedTlds, 1350u);
    EXPECT_EQ(bySuffix["de"].value("host", ""), "whois.denic.de:43");
    EXPECT_EQ(bySuffix["co.uk"].value("source", ""), "rdap");
    EXPECT_EQ(bySuffix["xn--fiqs8s"].value("unicode", ""), "中国");
    const ApiAnswer metrics = apiGet(daemon.port(), "/metrics");
    EXPECT_NE(
        metrics.body.find("domainreg_rdap_bootstrap_info{publication=\"2026-01-30T00:00:01Z\"} 1"),
        std::string::npos);
}

// Names under a WHOIS ccTLD, a second-level suffix, an IDN ccTLD and a suffix without public
// service, each at the fake standing in for its registry; refused names with their reasons.
TEST_F(ApiTest, NamesUnderEveryKindOfSuffixReachTheirRegistry) {
    const std::string rdap =
        "https://127.0.0.1:" + std::to_string(fakes().rdap[0]->port()) + "/rdap/";
    const std::string whois = "127.0.0.1:" + std::to_string(fakes().whois->port());
    DaemonProcess daemon(
        DOMAINREG_CHECKD_EXECUTABLE,
        {"--rdap-bootstrap",
         writeFile(dir() / "uk.json", R"({"services":[[["uk"],[")" + rdap + R"("]]]})"), "--whois",
         "de=" + whois, "--whois", "cn=" + whois, "--whois", "中国=" + whois, "--cacert",
         fakes().pki.caFile(), "--connect-timeout", "1"});
    const struct {
        std::string name;
        long status;
        std::string verdict;  // 400: empty
        std::string source;   // 400: the reason code
        std::string restricted;
    } rows[] = {
        {"example.de", 200, "free", "whois", ""},
        {"taken.de", 200, "registered", "whois", ""},
        {"example.co.uk", 200, "free", "rdap", ""},
        {"taken.co.uk", 200, "registered", "rdap", ""},
        {"例子.中国", 200, "free", "whois", ""},
        {"taken.gov.cn", 200, "registered", "whois", "government"},
        {"example.al", 503, "unknown", "none", ""},
        {"www.example.co.uk", 400, "", "deeper-than-registrable", ""},
        {"alice.github.io", 400, "", "private-suffix", ""},
    };
    const auto asked = fakes().asked();
    for (const auto& row : rows) {
        const ApiAnswer answer =
            apiGet(daemon.port(), "/v1/check?name=" + percentEncoded(row.name));
        ASSERT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
        const json object = parsed(answer.body);
        if (row.status == 400) {
            EXPECT_EQ(object.value("reason_code", ""), row.source) << answer.body;
            continue;
        }
        EXPECT_EQ(object.value("verdict", ""), row.verdict) << answer.body;
        EXPECT_EQ(object.value("restricted", ""), row.restricted) << answer.body;
        EXPECT_EQ(object.value("source", ""), row.source) << answer.body;
        if (row.verdict == "unknown") {
            EXPECT_EQ(object.value("reason_code", ""), "no-public-service") << answer.body;
        }
    }
    const auto after = fakes().asked();
    for (const char* name : {"example.co.uk", "taken.co.uk"}) {
        EXPECT_EQ(after.at(name), (asked.contains(name) ? asked.at(name) : 0) + 1) << name;
    }
    // WHOIS queries hold the name, in whatever form the registry's profile asks.
    std::size_t whoisSeen = 0;
    for (const auto& request : fakes().whois->requests()) {
        for (const char* name : {"example.de", "taken.de", "xn--fsqu00a.xn--fiqs8s"}) {
            whoisSeen += request.bytes.find(name) != std::string::npos;
        }
    }
    EXPECT_GE(whoisSeen, 3u);
}

// ---------------------------------------------------------------------------------------------
// Bad input: a 4xx with a JSON error naming what is wrong, nothing looked up, the service fine.

struct BadRow {
    const char* what;
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
    long status;
    // A part of the error text that has to appear in it; the rest of the wording is free to
    // change.
    std::string errorHolds;
};

void PrintTo(const BadRow& row, std::ostream* out) {
    *out << row.what;
}

class BadInput : public ApiTest, public ::testing::WithParamInterface<BadRow> {};

// For a count of 2 this gives ["n0.com","n1.com"]. The names are valid, so a refusal can come only
// from their number.
std::string namesArray(std::size_t count) {
    std::string body = "[";
    for (std::size_t i = 0; i < count; ++i) {
        body += (i ? ",\"n" : "\"n") + std::to_string(i) + ".com\"";
    }
    return body + "]";
}

TEST_P(BadInput, GetsAJsonErrorAndNothingIsLookedUp) {
    const BadRow& row = GetParam();
    // Taken for each row, because the check at the end of the previous row may have added a lookup
    // of nobody.com.
    const std::size_t before = fakes().requestCount();
    ApiRequest request;
    request.method = row.method;
    request.target = row.target;
    request.body = row.body;
    if (!row.contentType.empty()) {
        request.headers.push_back("Content-Type: " + row.contentType);
    }
    const ApiAnswer answer = apiExchange(shared().port(), request);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
    const json object = parsed(answer.body);
    ASSERT_TRUE(object.is_object()) << answer.body;
    EXPECT_NE(object.value("error", "").find(row.errorHolds), std::string::npos) << answer.body;
    // A 405 must tell the client in the Allow header which methods the path does take.
    if (row.status == 405) {
        EXPECT_NE(answer.header("allow").find("GET"), std::string::npos);
    }
    // Gives a lookup started by mistake the time to reach a fake before the counts are compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fakes().requestCount(), before);
    // After the bad request the same daemon still answers a good one. This comes after the
    // comparison because it may ask a registry itself.
    EXPECT_EQ(apiGet(shared().port(), "/v1/check?name=nobody.com").status, 200);
}

const BadRow kBadInputs[] = {
    {"name_not_utf8", "GET", "/v1/check?name=%FF%FE.com", "", "", 400, "UTF-8"},
    {"no_name", "GET", "/v1/check", "", "", 400, "name"},
    {"another_parameter", "GET", "/v1/check?name=a.com&x=1", "", "", 400, "name"},
    {"bare_suffix", "GET", "/v1/check?name=com", "", "", 400, "suffix"},
    {"no_route", "GET", "/v1/check?name=a.example", "", "", 400, ".example"},
    {"two_labels_before_the_suffix", "GET", "/v1/check?name=www.a.com", "", "", 400, ".com"},
    {"label_refused_by_idna", "GET", "/v1/check?name=a_b.com", "", "", 400, "IDNA"},
    {"hyphen_at_the_ends", "GET", "/v1/check?name=-a-.com", "", "", 400, "hyphen"},
    {"over_253_octets", "GET", "/v1/check?name=" + std::string(250, 'a') + ".com", "", "", 400,
     "253"},
    {"method_delete", "DELETE", "/v1/check", "", "", 405, "DELETE"},
    {"method_post_on_suffixes", "POST", "/v1/suffixes", "", "[]", 405, "POST"},
    {"json_not_an_array", "POST", "/v1/check", "application/json", R"({"names":["a.com"]})", 400,
     "array of strings"},
    {"json_array_of_numbers", "POST", "/v1/check", "application/json", R"(["a.com",1])", 400,
     "array of strings"},
    {"json_nested_array", "POST", "/v1/check", "application/json", R"([["a.com"]])", 400,
     "array of strings"},
    {"json_malformed", "POST", "/v1/check", "application/json", R"(["a.com")", 400, "JSON"},
    {"json_empty_array", "POST", "/v1/check", "application/json", "[]", 400, "no names"},
    {"empty_body", "POST", "/v1/check", "text/plain", "", 400, "empty"},
    {"blank_lines_only", "POST", "/v1/check", "text/plain", "\n \r\n\n", 400, "empty"},
    {"body_not_utf8", "POST", "/v1/check", "text/plain", "a.com\n\xC0\xAF.com\n", 400, "UTF-8"},
    {"over_bulk_max", "POST", "/v1/check", "application/json", namesArray(1001), 413, "1000"},
    {"over_1_MiB", "POST", "/v1/check", "text/plain", std::string((1 << 20) + 1, 'a'), 413,
     "1 MiB"},
};

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// Invalid names: each rule its own code and text, the same object by GET (400) and by POST.

struct InvalidRow {
    const char* what;
    std::string input;
    std::string code;
    std::string reducedFrom = {};
};

void PrintTo(const InvalidRow& row, std::ostream* out) {
    *out << row.what;
}

class InvalidName : public ApiTest, public ::testing::WithParamInterface<InvalidRow> {};

TEST_P(InvalidName, SaysWhyTheSameWayByGetAndByPost) {
    const InvalidRow& row = GetParam();
    const ApiAnswer single = apiGet(shared().port(), "/v1/check?name=" + percentEncoded(row.input));
    EXPECT_EQ(single.status, 400) << single.body;
    const json object = parsed(single.body);
    ASSERT_TRUE(object.is_object()) << single.body;
    EXPECT_EQ(object.value("input", "-"), row.input);
    EXPECT_EQ(object.value("verdict", ""), "invalid");
    EXPECT_FALSE(object.value("error", "").empty());
    EXPECT_EQ(object.value("reason_code", ""), row.code) << single.body;
    EXPECT_EQ(object.value("reduced_from", ""), row.reducedFrom) << single.body;

    const ApiAnswer bulk = apiPost(shared().port(), json::array({row.input}).dump());
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    const auto lines = ndjsonLines(bulk.body);
    ASSERT_EQ(lines.size(), 1u) << bulk.body;
    EXPECT_EQ(parsed(lines[0]), object);
}

const InvalidRow kInvalidNames[] = {
    {"empty", "", "empty-name"},
    {"blanks_only", "   ", "empty-name"},
    {"empty_label", "a..com", "empty-label"},
    {"leading_dot", ".a.com", "empty-label"},
    {"label_over_63", std::string(71, 'a') + ".com", "label-too-long"},
    {"name_over_253",
     std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
         std::string(62, 'd') + ".a.com",
     "name-too-long"},
    {"leading_hyphen", "-bad.com", "hyphen-edge"},
    {"trailing_hyphen", "bad-.com", "hyphen-edge"},
    {"hyphens_in_places_3_and_4", "ab--cd.com", "hyphen-3-4"},
    {"broken_a_label", "xn--abc.com", "invalid-a-label"},
    {"underscore", "bad_label.com", "disallowed-character"},
    {"emoji", "\xF0\x9F\x98\x80.com", "disallowed-character"},
    {"no_suffix", "localhost", "no-suffix"},
    {"suffix_without_registry", "a.example", "no-registry"},
    {"bare_suffix", "com", "is-suffix"},
    {"deeper_than_registrable", "www.a.com", "deeper-than-registrable"},
    {"url_with_a_bad_host", "http://bad_label.com/path", "disallowed-character", "url"},
};

INSTANTIATE_TEST_SUITE_P(Rows, InvalidName, ::testing::ValuesIn(kInvalidNames),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// Who may ask: the API answers its own Host and origin and the ones it was told about; the
// window's page answers any Host.

struct AccessRow {
    const char* what;
    std::string method;
    std::string target;
    std::string host;  // "{port}" stands for the service's port; empty: curl's own
    std::string origin;
    long status;
    std::string allowOrigin;  // the Access-Control-Allow-Origin expected, empty for none
    std::string fetchSite;    // Sec-Fetch-Site, as a browser sends it; empty for none
};

void PrintTo(const AccessRow& row, std::ostream* out) {
    *out << row.what;
}

class Access : public ApiTest, public ::testing::WithParamInterface<AccessRow> {};

// Replaces the first "{port}", six characters long, and returns other text unchanged: with port
// 8080, "localhost:{port}" becomes "localhost:8080" and "localhost:1" stays as it is.
std::string withPort(std::string text, int port) {
    if (const std::size_t at = text.find("{port}"); at != std::string::npos) {
        text.replace(at, 6, std::to_string(port));
    }
    return text;
}

TEST_P(Access, FollowsTheHostAndOriginRules) {
    static std::unique_ptr<DaemonProcess> daemon;
    if (!daemon) {
        daemon =
            startDaemon({"--allowed-host", "checker.lan", "--allow-origin", "https://app.example"});
    }
    const AccessRow& row = GetParam();
    ApiRequest request;
    request.method = row.method;
    request.target = row.target;
    if (!row.host.empty()) {
        request.headers.push_back("Host: " + withPort(row.host, daemon->port()));
    }
    if (!row.origin.empty()) {
        request.headers.push_back("Origin: " + withPort(row.origin, daemon->port()));
    }
    if (!row.fetchSite.empty()) {
        request.headers.push_back("Sec-Fetch-Site: " + row.fetchSite);
    }
    const ApiAnswer answer = apiExchange(daemon->port(), request);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(answer.header("access-control-allow-origin"), row.allowOrigin);
    if (row.status == 421 || row.status == 403) {
        EXPECT_TRUE(parsed(answer.body).contains("error")) << answer.body;
    }
    if (row.method == "OPTIONS" && row.status == 204) {
        EXPECT_NE(answer.header("access-control-allow-methods").find("POST"), std::string::npos);
    }
}

// Defined before the table because the rows copy it. Both are initialized at run time in the order
// they are written, so below the table it would still be empty when copied.
const std::string kWindowCheck = "/cgi-bin/Check.cgi?domain=nobody&big5=n&com=yes";

const AccessRow kAccess[] = {
    {"listening_address", "GET", "/v1/suffixes", "", "", 200, "", ""},
    {"localhost_with_port", "GET", "/v1/suffixes", "localhost:{port}", "", 200, "", ""},
    {"allowed_host", "GET", "/v1/suffixes", "checker.lan:{port}", "", 200, "", ""},
    {"rebinding_host", "GET", "/v1/suffixes", "attacker.example:{port}", "", 421, "", ""},
    {"rebinding_host_on_check", "GET", "/v1/check?name=nobody.com", "attacker.example", "", 421, "",
     ""},
    {"rebinding_host_on_bulk", "POST", "/v1/check", "attacker.example", "", 421, "", ""},
    {"localhost_on_another_port", "GET", "/v1/suffixes", "localhost:1", "", 421, "", ""},
    {"own_origin", "GET", "/v1/suffixes", "", "http://127.0.0.1:{port}", 200, "", ""},
    {"foreign_origin", "GET", "/v1/suffixes", "", "https://evil.example", 403, "", ""},
    {"codes_on_a_rebinding_host", "GET", "/v1/codes", "attacker.example:{port}", "", 421, "", ""},
    {"codes_from_a_foreign_origin", "GET", "/v1/codes", "", "https://evil.example", 403, "", ""},
    {"codes_on_localhost", "GET", "/v1/codes", "localhost:{port}", "", 200, "", ""},
    {"null_origin", "GET", "/v1/check?name=nobody.com", "", "null", 403, "", ""},
    {"allowed_origin", "GET", "/v1/check?name=nobody.com", "", "https://app.example", 200,
     "https://app.example", ""},
    {"allowed_origin_preflight", "OPTIONS", "/v1/check", "", "https://app.example", 204,
     "https://app.example", ""},
    {"allowed_origin_on_a_rebinding_host", "GET", "/v1/suffixes", "attacker.example",
     "https://app.example", 421, "", ""},
    {"window_page_under_any_host", "GET", kWindowCheck, "attacker.example", "", 200, "", ""},
    {"window_page_with_an_origin", "GET", kWindowCheck, "proxy.lan:3128", "https://evil.example",
     200, "", ""},
    // A browser marks any request from another site's page cross-site: refused, but not
    // from an origin allowed to call the API.
    {"cross_site_from_the_allowed_origin", "GET", "/v1/check?name=nobody.com", "",
     "https://app.example", 200, "https://app.example", "cross-site"},
    {"cross_site_preflight_from_the_allowed_origin", "OPTIONS", "/v1/check", "",
     "https://app.example", 204, "https://app.example", "cross-site"},
};

INSTANTIATE_TEST_SUITE_P(Rows, Access, ::testing::ValuesIn(kAccess),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// Many names.

// Every line of a bulk answer parses, each input gets exactly one line per occurrence, answers
// at hand come first, and each distinct name is asked of its registry once.
TEST_F(ApiTest, BulkAnswersEveryNameOnceCachedOnesFirst) {
    auto daemon = startDaemon({"--per-registry", "4"});
    const std::vector<std::string> cached = {"taken-early.com", "early.net"};
    // These two must be in the cache before the bulk is sent. The test checks both that they lead
    // the answer and that they are not looked up again.
    for (const std::string& name : cached) {
        ASSERT_EQ(apiGet(daemon->port(), "/v1/check?name=" + name).status, 200);
    }
    std::map<std::string, int> expected;  // input -> lines
    json names = json::array();
    auto add = [&](const std::string& input) {
        names.push_back(input);
        ++expected[input];
    };
    for (int i = 0; i < 1000; ++i) {
        // Every third name is registered and the suffixes rotate: 0 gives taken-bulk0.com, 1
        // bulk1.net, 2 bulk2.org, 3 taken-bulk3.info. The prefix is all the check below needs to
        // know the verdict.
        add((i % 3 ? "bulk" : "taken-bulk") + std::to_string(i) + "." + Registries::kTlds[i % 4]);
    }
    add("BULK1.NET");      // the same name as bulk1.net, written otherwise
    add("bulk2.org");      // the same input twice
    add("not a name");     // invalid
    add("bulk3.example");  // no route
    for (const std::string& name : cached) {
        add(name);
    }
    const auto asked = fakes().asked();

    const auto start = Clock::now();
    const ApiAnswer answer = apiPost(daemon->port(), names.dump());
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/x-ndjson");
    // The answer is streamed while lookups are still running, so its length is not known when the
    // headers go out.
    EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
    EXPECT_LT(Clock::now() - start, 30s);

    std::map<std::string, int> seen;
    std::vector<std::string> order;
    for (const std::string& line : ndjsonLines(answer.body)) {
        const json object = parsed(line);
        ASSERT_TRUE(object.is_object()) << line;
        const std::string input = object.value("input", "");
        ++seen[input];
        order.push_back(input);
        const std::string verdict = object.value("verdict", "");
        // A bad name does not fail the bulk: it gets a line of its own with the verdict "invalid"
        // and an error, while the others are looked up.
        if (input == "not a name" || input == "bulk3.example") {
            EXPECT_EQ(verdict, "invalid") << line;
            EXPECT_FALSE(object.value("error", "").empty()) << line;
        } else {
            EXPECT_EQ(verdict, input.starts_with("taken") ? "registered" : "free") << line;
        }
    }
    // 1006 lines in all, with two for bulk2.org. BULK1.NET and bulk1.net are separate inputs with
    // one line each, although they are the same name.
    EXPECT_EQ(seen, expected);
    // Invalid and cached lines lead the stream.
    const std::set<std::string> first(order.begin(), order.begin() + 4);
    // A set, since the order among these four is not fixed.
    EXPECT_EQ(first, (std::set<std::string>{"not a name", "bulk3.example", cached[0], cached[1]}));

    auto after = fakes().asked();
    // Leaves the lookups this bulk caused. Names from other tests drop to zero and so do not
    // disturb the sweep below.
    for (const auto& [name, times] : asked) {
        after[name] -= times;
    }
    EXPECT_EQ(after["bulk1.net"], 1);
    EXPECT_EQ(after["bulk2.org"], 1);
    // The lookup that filled the cache was made before the snapshot, so the bulk itself must add
    // none.
    EXPECT_EQ(after[cached[0]], 0);
    // The named cases above cover the special inputs; this covers the rest, none of which may have
    // been asked twice.
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& e) { return e.second > 1; }),
              0);
}

// Sends a plain-text bulk of `body` on a raw socket of its own (with a receive buffer of
// `receiveBuffer` bytes when given) and returns the socket, or -1.
int sendBulk(int port, const std::string& body, int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        "POST /v1/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client that goes away mid-stream: its names still queued are never asked of a registry.
TEST_F(ApiTest, BulkClientThatGoesAwayLeavesItsQueuedNamesUnasked) {
    auto daemon = startDaemon({"--per-registry", "1"});
    constexpr int kNames = 40;  // 100 ms each, one at a time: 4 s if all were asked
    json names = json::array();
    for (int i = 0; i < kNames; ++i) {
        names.push_back("slow-gone" + std::to_string(i) + ".com");
    }
    ApiRequest request;
    request.method = "POST";
    request.target = "/v1/check";
    request.headers = {"Content-Type: application/json"};
    request.body = names.dump();
    // Returning false ends the transfer, which closes the connection while most of the names are
    // still queued.
    request.onData = [](const std::string&) { return false; };  // the first piece, then away
    const ApiAnswer answer = apiExchange(daemon->port(), request);
    // The status was already sent when the client left, so it is a 200 in spite of the broken-off
    // body.
    EXPECT_EQ(answer.status, 200);

    // At 100 ms for each name, some 20 lookups would fit in this time if the queue were still
    // being worked off.
    std::this_thread::sleep_for(2s);
    int asked = 0;
    for (const auto& [name, times] : fakes().asked()) {
        // The prefix is used by this test alone, so no snapshot is needed.
        asked += name.starts_with("slow-gone") ? times : 0;
    }
    // Not zero: one lookup is done before the first piece arrives, and another may start before
    // the daemon notices that the client has gone.
    EXPECT_LE(asked, 3) << "names queued after the client left were asked";
    EXPECT_EQ(apiGet(daemon->port(), "/healthz").status, 200);
}

// A client that goes away while its names wait out a registry's back-off is noticed at once,
// not when the back-off ends: no registry hears of its names again, and they are counted and
// logged as cancelled (one line for the bulk), not as unknown checks.
TEST_F(ApiTest, BulkClientGoneWhileItsNamesWaitIsNoticedAtOnce) {
    auto daemon = startDaemon({"--per-registry", "1"});
    constexpr int kNames = 5;
    std::string body;
    for (int i = 0; i < kNames; ++i) {
        body += "backoff" + std::to_string(i) + ".com\n";
    }
    const auto askedOfRegistry = [] {
        int asked = 0;
        for (const auto& [name, times] : fakes().asked()) {
            asked += name.starts_with("backoff") ? times : 0;
        }
        return asked;
    };
    const int fd = sendBulk(daemon->port(), body);
    ASSERT_GE(fd, 0);
    // The first name asked is told to wait 2 s; the others wait behind it.
    ASSERT_TRUE(waitUntil([&] { return askedOfRegistry() == 1; }, 5s));
    const auto left = Clock::now();
    close(fd);

    const auto metric = [&](const std::string& line) {
        return apiGet(daemon->port(), "/metrics").body.find(line + "\n") != std::string::npos;
    };
    EXPECT_TRUE(waitUntil([&] { return metric("domainreg_cancelled_names_total 5"); }, 1500ms));
    EXPECT_LT(Clock::now() - left, 1500ms) << "noticed only when the back-off ended";
    std::this_thread::sleep_for(3s - (Clock::now() - left));  // past the back-off
    EXPECT_EQ(askedOfRegistry(), 1);
    EXPECT_TRUE(metric("domainreg_checks_total{verdict=\"unknown\"} 0"));
    int cancelledLines = 0;
    for (const std::string& line : daemon->logLines()) {
        cancelledLines += line.find(" cancelled ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(line.find(" unknown "), std::string::npos) << line;
    }
    EXPECT_EQ(cancelledLines, 1);
    EXPECT_TRUE(daemon->waitForLine(" cancelled 5 names", 0ms));
}

// Names one per line, blank lines and surrounding blanks left out.
TEST_F(ApiTest, BulkReadsPlainTextLines) {
    // Covers a CR before the line end, an empty line, blanks on both sides of a name and an extra
    // line end at the close. Two names remain.
    const ApiAnswer answer =
        apiPost(shared().port(), "taken-t1.com\r\n\n  nobody-t2.cn \n\n", "text/plain");
    ASSERT_EQ(answer.status, 200);
    std::map<std::string, std::string> verdicts;
    for (const std::string& line : ndjsonLines(answer.body)) {
        const json object = parsed(line);
        verdicts[object.value("input", "")] = object.value("verdict", "");
    }
    // The echoed input is the name without its blanks or CR, unlike a JSON input, which comes back
    // as sent.
    EXPECT_EQ(verdicts, (std::map<std::string, std::string>{{"taken-t1.com", "registered"},
                                                            {"nobody-t2.cn", "free"}}));
}

// Metrics count every answer by verdict and the names of bulks; the log names the endpoint.
TEST_F(ApiTest, MetricsAndLogNameWhatTheApiAnswered) {
    // A daemon of its own, because the exact counts below need counters that start at zero.
    auto daemon = startDaemon();
    // Four names count as four even though two are equal and one is invalid: one reserved, two
    // free, and "x", which has no suffix. Both inputs of nobody-m.com count as free answers,
    // though they share a lookup.
    ASSERT_EQ(apiPost(daemon->port(), R"(["kept.cn","nobody-m.com","nobody-m.com","x"])").status,
              200);
    ASSERT_EQ(apiGet(daemon->port(), "/v1/check?name=taken-m.com").status, 200);
    const ApiAnswer metrics = apiGet(daemon->port(), "/metrics");
    // The line end in each pattern keeps a count of 1 from matching 10 or more.
    for (const char* line :
         {"domainreg_checks_total{verdict=\"reserved\"} 1\n",
          "domainreg_checks_total{verdict=\"free\"} 2\n",
          "domainreg_checks_total{verdict=\"registered\"} 1\n", "domainreg_bulk_names_total 4\n",
          "domainreg_invalid_names_total 1\n"}) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    }
    EXPECT_TRUE(daemon->waitForLine(" kept.cn reserved whois ", 5s));
    EXPECT_TRUE(daemon->waitForLine("ms POST /v1/check", 0ms));
    EXPECT_TRUE(daemon->waitForLine(" taken-m.com registered rdap ", 5s));
    EXPECT_TRUE(daemon->waitForLine("ms GET /v1/check", 0ms));
}

// Over the per-address queue limit the whole bulk is refused with 429, before any lookup.
TEST_F(ApiTest, BulkOverTheQueueLimitIsRefused) {
    auto daemon = startDaemon({"--max-queued-per-client", "5"});
    const std::size_t before = fakes().requestCount();
    // Six names against a limit of five. The bulk is refused whole: were the first five accepted,
    // the fakes would see them.
    const ApiAnswer answer = apiPost(daemon->port(), R"(["a1.com","a2.com","a3.com","a4.com",
        "a5.com","a6.com"])");
    EXPECT_EQ(answer.status, 429) << answer.body;
    EXPECT_FALSE(answer.header("retry-after").empty());
    EXPECT_TRUE(parsed(answer.body).contains("error"));
    EXPECT_EQ(fakes().requestCount(), before);
    // The refused names must not stay counted against the client. If the six did, these two would
    // make eight and be refused as well.
    EXPECT_EQ(apiPost(daemon->port(), R"(["a1.com","a2.com"])").status, 200);
}

// A client that asks for a large bulk and reads nothing is closed by the time-outs; others are
// served meanwhile.
TEST_F(ApiTest, BulkClientThatReadsNothingIsClosedAndOthersAreServed) {
    // Far more answer than the loopback socket buffers hold.
    constexpr int kNames = 80000;
    std::string overrides;
    std::string body;
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "o" + std::to_string(1000000 + i) + ".com";
        overrides += name + " registered\n";
        body += name + "\n";
    }
    auto daemon =
        startDaemon({"--overrides", writeFile(dir() / "overrides.txt", overrides), "--bulk-max",
                     std::to_string(kNames), "--idle-timeout", "1", "--request-timeout", "2"});
    const int fd = sendBulk(daemon->port(), body, 4096);
    ASSERT_GE(fd, 0);

    const auto start = Clock::now();
    EXPECT_EQ(apiGet(daemon->port(), "/v1/check?name=nobody.com").status, 200);
    EXPECT_EQ(apiGet(daemon->port(), "/healthz").status, 200);
    EXPECT_LT(Clock::now() - start, 2s);

    // Reading and resolving 80 000 names takes a while (much longer under the sanitizers), and
    // that time does not count against the client: wait for the answer's first bytes (peeked,
    // so the client still takes nothing), then read nothing for longer than both time-outs and
    // see the connection ended early.
    char buffer[65536];
    const auto streamStart = Clock::now();
    for (;;) {
        const ssize_t got = recv(fd, buffer, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            break;  // the answer began, or the connection already ended
        }
        ASSERT_LT(Clock::now() - streamStart, 60s) << "the stream never started";
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(4s);
    std::size_t received = 0;
    const auto drainStart = Clock::now();
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            break;  // closed
        }
        ASSERT_LT(Clock::now() - drainStart, 5s) << "the stream is still open";
        std::this_thread::sleep_for(10ms);
    }
    close(fd);
    EXPECT_LT(received, std::size_t{kNames} * 100) << "the whole answer went out";
    EXPECT_EQ(apiGet(daemon->port(), "/healthz").status, 200);
}

}  // namespace
