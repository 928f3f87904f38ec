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

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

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
    if (label.starts_with("slow")) {
        return {Step::pause(100), Step::send(rdapReply(404, R"({"errorCode":404})"))};
    }
    return {Step::send(rdapReply(404, R"({"errorCode":404})"))};
}

Script whoisFor(const std::string& query) {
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
    static constexpr const char* kTlds[] = {"com", "net", "org", "info"};

    Registries() {
        for (int i = 0; i < 4; ++i) {
            rdap.push_back(std::make_unique<RawServer>(
                tlsServer(pki, CertKind::Good,
                          [](const RecordedRequest& r) { return rdapFor(requestPath(r.bytes)); })));
        }
        ServerOptions options;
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
        std::map<std::string, int> names;
        for (const auto& server : rdap) {
            for (const auto& request : server->requests()) {
                const std::string path = requestPath(request.bytes);
                ++names[path.substr(path.rfind('/') + 1)];
            }
        }
        for (const auto& request : whois->requests()) {
            ++names[request.bytes.substr(0, request.bytes.find('\r'))];
        }
        return names;
    }
    std::size_t requestCount() const {
        std::size_t count = 0;
        for (const auto& [name, times] : asked()) {
            count += times;
        }
        return count;
    }

    TestPki pki;
    std::vector<std::unique_ptr<RawServer>> rdap;
    std::unique_ptr<RawServer> whois;
};

// The fakes and one daemon without options of its own, shared by every test of the program.
class SharedFakes : public ::testing::Environment {
public:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("checkd-api-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        registries = std::make_unique<Registries>();
    }
    void TearDown() override {
        daemon.reset();
        registries.reset();
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    std::unique_ptr<Registries> registries;
    std::unique_ptr<DaemonProcess> daemon;
};

auto* const sharedFakes =
    static_cast<SharedFakes*>(::testing::AddGlobalTestEnvironment(new SharedFakes));

class ApiTest : public ::testing::Test {
protected:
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

    static DaemonProcess& shared() {
        if (!sharedFakes->daemon) {
            sharedFakes->daemon = startDaemon({"--bulk-max", "1000"});
        }
        return *sharedFakes->daemon;
    }

    static Registries& fakes() { return *sharedFakes->registries; }
    static const std::filesystem::path& dir() { return sharedFakes->dir; }
};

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
};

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
    if (row.verdict == "unknown") {
        EXPECT_FALSE(object.value("reason", "").empty());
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
    {"registry_fails", "failing.com", 503, "unknown", "failing.com", "failing.com", "rdap"},
};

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
        for (const std::string& input : {row.name, row.aLabel, row.unicode}) {
            if (rowOf.emplace(input, &row).second) {
                names.push_back(input);
                ++expected[input];
            }
        }
    }
    names.push_back(kChecks[0].name);
    ++expected[kChecks[0].name];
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
        ASSERT_NE(row, rowOf.end()) << line;
        EXPECT_EQ(object.value("name", ""), row->second->aLabel) << line;
        EXPECT_EQ(object.value("unicode", ""), row->second->unicode) << line;
        EXPECT_EQ(object.value("verdict", ""), row->second->verdict) << line;
        EXPECT_EQ(object.value("source", ""), row->second->source) << line;
    }
    EXPECT_EQ(seen, expected);
    auto after = fakes().asked();
    for (const CheckRow& row : kChecks) {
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
    EXPECT_EQ(fakes().asked()["taken-cached.com"], 1);
}

TEST_F(ApiTest, SuffixesListEveryRouteWithItsSource) {
    const ApiAnswer answer = apiGet(shared().port(), "/v1/suffixes");
    ASSERT_EQ(answer.status, 200);
    const json object = parsed(answer.body);
    EXPECT_EQ(object.value("bulk_max", 0), 1000);
    std::map<std::string, json> bySuffix;
    for (const json& entry : object.value("suffixes", json::array())) {
        bySuffix[entry.value("suffix", "")] = entry;
    }
    for (int i = 0; i < 4; ++i) {
        const json& entry = bySuffix[Registries::kTlds[i]];
        EXPECT_EQ(entry.value("source", ""), "rdap");
        EXPECT_EQ(entry.value("base", ""),
                  "https://127.0.0.1:" + std::to_string(fakes().rdap[i]->port()) + "/rdap/");
    }
    for (const char* suffix : {"cn", "com.cn"}) {
        EXPECT_EQ(bySuffix[suffix].value("source", ""), "whois");
        EXPECT_EQ(bySuffix[suffix].value("host", ""), fakes().whois->address());
    }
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
    std::string errorHolds;
};

void PrintTo(const BadRow& row, std::ostream* out) {
    *out << row.what;
}

class BadInput : public ApiTest, public ::testing::WithParamInterface<BadRow> {};

std::string namesArray(std::size_t count) {
    std::string body = "[";
    for (std::size_t i = 0; i < count; ++i) {
        body += (i ? ",\"n" : "\"n") + std::to_string(i) + ".com\"";
    }
    return body + "]";
}

TEST_P(BadInput, GetsAJsonErrorAndNothingIsLookedUp) {
    const BadRow& row = GetParam();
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
    if (row.status == 405) {
        EXPECT_NE(answer.header("allow").find("GET"), std::string::npos);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fakes().requestCount(), before);
    EXPECT_EQ(apiGet(shared().port(), "/v1/check?name=nobody.com").status, 200);
}

const BadRow kBadInputs[] = {
    {"name_not_utf8", "GET", "/v1/check?name=%FF%FE.com", "", "", 400, "UTF-8"},
    {"no_name", "GET", "/v1/check", "", "", 400, "name"},
    {"another_parameter", "GET", "/v1/check?name=a.com&x=1", "", "", 400, "name"},
    {"bare_suffix", "GET", "/v1/check?name=com", "", "", 400, "suffix"},
    {"no_route", "GET", "/v1/check?name=a.example", "", "", 400, ".example"},
    {"two_labels_before_the_suffix", "GET", "/v1/check?name=www.a.com", "", "", 400, ".com"},
    {"label_refused_by_idna", "GET", "/v1/check?name=-a-.com", "", "", 400, "IDNA"},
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
};

void PrintTo(const AccessRow& row, std::ostream* out) {
    *out << row.what;
}

class Access : public ApiTest, public ::testing::WithParamInterface<AccessRow> {};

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

const std::string kWindowCheck = "/cgi-bin/Check.cgi?domain=nobody&big5=n&com=yes";

const AccessRow kAccess[] = {
    {"listening_address", "GET", "/v1/suffixes", "", "", 200, ""},
    {"localhost_with_port", "GET", "/v1/suffixes", "localhost:{port}", "", 200, ""},
    {"allowed_host", "GET", "/v1/suffixes", "checker.lan:{port}", "", 200, ""},
    {"rebinding_host", "GET", "/v1/suffixes", "attacker.example:{port}", "", 421, ""},
    {"rebinding_host_on_check", "GET", "/v1/check?name=nobody.com", "attacker.example", "", 421,
     ""},
    {"rebinding_host_on_bulk", "POST", "/v1/check", "attacker.example", "", 421, ""},
    {"localhost_on_another_port", "GET", "/v1/suffixes", "localhost:1", "", 421, ""},
    {"own_origin", "GET", "/v1/suffixes", "", "http://127.0.0.1:{port}", 200, ""},
    {"foreign_origin", "GET", "/v1/suffixes", "", "https://evil.example", 403, ""},
    {"null_origin", "GET", "/v1/check?name=nobody.com", "", "null", 403, ""},
    {"allowed_origin", "GET", "/v1/check?name=nobody.com", "", "https://app.example", 200,
     "https://app.example"},
    {"allowed_origin_preflight", "OPTIONS", "/v1/check", "", "https://app.example", 204,
     "https://app.example"},
    {"allowed_origin_on_a_rebinding_host", "GET", "/v1/suffixes", "attacker.example",
     "https://app.example", 421, ""},
    {"window_page_under_any_host", "GET", kWindowCheck, "attacker.example", "", 200, ""},
    {"window_page_with_an_origin", "GET", kWindowCheck, "proxy.lan:3128", "https://evil.example",
     200, ""},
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
        if (input == "not a name" || input == "bulk3.example") {
            EXPECT_EQ(verdict, "invalid") << line;
            EXPECT_FALSE(object.value("error", "").empty()) << line;
        } else {
            EXPECT_EQ(verdict, input.starts_with("taken") ? "registered" : "free") << line;
        }
    }
    EXPECT_EQ(seen, expected);
    // Invalid and cached lines lead the stream.
    const std::set<std::string> first(order.begin(), order.begin() + 4);
    EXPECT_EQ(first, (std::set<std::string>{"not a name", "bulk3.example", cached[0], cached[1]}));

    auto after = fakes().asked();
    for (const auto& [name, times] : asked) {
        after[name] -= times;
    }
    EXPECT_EQ(after["bulk1.net"], 1);
    EXPECT_EQ(after["bulk2.org"], 1);
    EXPECT_EQ(after[cached[0]], 0);
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& e) { return e.second > 1; }),
              0);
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
    request.onData = [](const std::string&) { return false; };  // the first piece, then away
    const ApiAnswer answer = apiExchange(daemon->port(), request);
    EXPECT_EQ(answer.status, 200);

    std::this_thread::sleep_for(2s);
    int asked = 0;
    for (const auto& [name, times] : fakes().asked()) {
        asked += name.starts_with("slow-gone") ? times : 0;
    }
    EXPECT_LE(asked, 3) << "names queued after the client left were asked";
    EXPECT_EQ(apiGet(daemon->port(), "/healthz").status, 200);
}

// Names one per line, blank lines and surrounding blanks left out.
TEST_F(ApiTest, BulkReadsPlainTextLines) {
    const ApiAnswer answer =
        apiPost(shared().port(), "taken-t1.com\r\n\n  nobody-t2.cn \n\n", "text/plain");
    ASSERT_EQ(answer.status, 200);
    std::map<std::string, std::string> verdicts;
    for (const std::string& line : ndjsonLines(answer.body)) {
        const json object = parsed(line);
        verdicts[object.value("input", "")] = object.value("verdict", "");
    }
    EXPECT_EQ(verdicts, (std::map<std::string, std::string>{{"taken-t1.com", "registered"},
                                                            {"nobody-t2.cn", "free"}}));
}

// Metrics count every answer by verdict and the names of bulks; the log names the endpoint.
TEST_F(ApiTest, MetricsAndLogNameWhatTheApiAnswered) {
    auto daemon = startDaemon();
    ASSERT_EQ(apiPost(daemon->port(), R"(["kept.cn","nobody-m.com","nobody-m.com","x"])").status,
              200);
    ASSERT_EQ(apiGet(daemon->port(), "/v1/check?name=taken-m.com").status, 200);
    const ApiAnswer metrics = apiGet(daemon->port(), "/metrics");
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
    const ApiAnswer answer = apiPost(daemon->port(), R"(["a1.com","a2.com","a3.com","a4.com",
        "a5.com","a6.com"])");
    EXPECT_EQ(answer.status, 429) << answer.body;
    EXPECT_FALSE(answer.header("retry-after").empty());
    EXPECT_TRUE(parsed(answer.body).contains("error"));
    EXPECT_EQ(fakes().requestCount(), before);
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
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(daemon->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        "POST /v1/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon->port()) +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));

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
