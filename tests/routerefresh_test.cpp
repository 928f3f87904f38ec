// Keeping the routes current: IANA's RDAP bootstrap file refreshed from a loopback stand-in for
// IANA, the last good copy kept in a state directory, and IANA's WHOIS referral for top-level
// domains missing from the tables, against a loopback stand-in for whois.iana.org.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "registry/engine/lookupoptions.h"
#include "registry/routing/bootstraprefresh.h"
#include "registry/routing/ianareferral.h"
#include "registry/text/timestamps.h"
#include "service/statedir.h"
#include "tests/support/apiclient.h"
#include "tests/support/curlenv.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/rawserver.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace registry = domainreg::registry;

namespace {

const auto* const kCurl = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// A dns.json in IANA's shape (RFC 9224 section 4, as IANA publishes it in 2026): `count`
// TLDs tld0..tldN-1 over services of five TLDs each, plus one named TLD when given.
std::string dnsJson(const std::string& publication, int count, const std::string& extra = {}) {
    std::string services;
    for (int first = 0; first < count; first += 5) {
        std::string tlds;
        for (int i = first; i < std::min(count, first + 5); ++i) {
            tlds += (tlds.empty() ? "\"tld" : ",\"tld") + std::to_string(i) + "\"";
        }
        services += (services.empty() ? "" : ",") + std::string("[[") + tlds + "],[\"https://rdap" +
                    std::to_string(first) + ".example/rdap/\"]]";
    }
    if (!extra.empty()) {
        services += ",[[\"" + extra + "\"],[\"https://rdap.nic." + extra + "/\"]]";
    }
    std::string head =
        "{\"description\":\"RDAP bootstrap file for Domain Name System "
        "registrations\",";
    if (!publication.empty()) {
        head += "\"publication\":\"" + publication + "\",";
    }
    return head + "\"services\":[" + services + "],\"version\":\"1.0\"}";
}

std::string published(const std::optional<std::int64_t>& publication) {
    return publication ? registry::rfc3339(*publication) : "none";
}

constexpr const char* kInUse = "2026-01-30T00:00:01Z";

registry::BootstrapSnapshot inUse() {
    const std::string text = dnsJson(kInUse, 40);
    return {std::make_shared<const registry::RdapBootstrap>(
                *registry::RdapBootstrap::parse(text, nullptr)),
            registry::bootstrapPublication(text)};
}

std::string httpReply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::filesystem::path freshDirectory(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("routerefresh-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    return dir;
}

struct RefreshCase {
    const char* name;
    Script reply;
    registry::RefreshResult result;
};

std::ostream& operator<<(std::ostream& out, const RefreshCase& c) {
    return out << c.name;
}

const std::string kNewer = dnsJson("2026-03-01T00:00:00Z", 42, "sg");
// Newer, but published far ahead of any clock, or sending .sg's queries over plain http.
const std::string kFuture = dnsJson("2999-01-01T00:00:00Z", 42, "sg");
const std::string kPlainHttp = [] {
    std::string text = kNewer;
    return text.replace(text.find("https://rdap.nic.sg/"), 5, "http");
}();

const RefreshCase kRefreshCases[] = {
    {"newer", {Step::send(httpReply(200, kNewer))}, registry::RefreshResult::Replaced},
    {"same_publication",
     {Step::send(httpReply(200, dnsJson(kInUse, 40)))},
     registry::RefreshResult::Unchanged},
    {"broken_json",
     {Step::send(httpReply(200, kNewer.substr(0, kNewer.size() / 2)))},
     registry::RefreshResult::Broken},
    {"partial",
     {Step::send(httpReply(200, dnsJson("2026-03-01T00:00:00Z", 8)))},
     registry::RefreshResult::Partial},
    {"older",
     {Step::send(httpReply(200, dnsJson("2025-11-04T18:00:01Z", 40)))},
     registry::RefreshResult::Older},
    {"no_publication",
     {Step::send(httpReply(200, dnsJson("", 42)))},
     registry::RefreshResult::NoPublication},
    {"published_in_the_future",
     {Step::send(httpReply(200, kFuture))},
     registry::RefreshResult::Future},
    {"plain_http_base",
     {Step::send(httpReply(200, kPlainHttp))},
     registry::RefreshResult::Insecure},
    {"not_found",
     {Step::send(httpReply(404, "<html>404 Not Found</html>"))},
     registry::RefreshResult::HttpError},
    // The head and half the body at once, the rest after the time bound.
    {"slow",
     {Step::send(httpReply(200, kNewer).substr(0, 300)), Step::pause(1500),
      Step::send(httpReply(200, kNewer).substr(300)), Step::close()},
     registry::RefreshResult::TooSlow},
    {"too_large",
     {Step::send(httpReply(200, std::string(300 * 1024, ' ') + kNewer))},
     registry::RefreshResult::TooLarge},
    {"closed_early",
     {Step::send(httpReply(200, kNewer).substr(0, 200)), Step::reset()},
     registry::RefreshResult::Unreachable},
};

class BootstrapRefresh : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(BootstrapRefresh, OnlyANewerWholeFileReplacesTheTableAndIsKept) {
    const RefreshCase& c = GetParam();
    RawServer iana;
    iana.enqueue(c.reply);
    const auto dir = freshDirectory(c.name);
    const auto saved = dir / "rdap-dns.json";

    std::mutex mutex;
    std::vector<registry::BootstrapSnapshot> installed;
    std::vector<std::string> lines;
    registry::BootstrapRefresher::Config config;
    config.url = "http://" + iana.address() + "/rdap/dns.json";
    config.limits.transferLimit = 700ms;
    config.limits.maxBytes = 256 * 1024;
    config.save = [&dir](std::string_view text, std::string* error) {
        return domainreg::service::statedir::writeAtomically(dir.string(), "rdap-dns.json", text,
                                                             error);
    };
    config.install = [&](const registry::BootstrapSnapshot& snapshot) {
        std::lock_guard lock(mutex);
        installed.push_back(snapshot);
    };
    config.log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    registry::BootstrapRefresher refresher(config, inUse());

    EXPECT_EQ(refresher.refreshNow(), c.result);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(registry::refreshResultName(c.result)), std::string::npos) << lines[0];
    EXPECT_EQ(refresher.counts().at(c.result), 1u);
    ASSERT_EQ(iana.requests().size(), 1u);
    EXPECT_TRUE(iana.requests()[0].bytes.starts_with("GET /rdap/dns.json HTTP/1.1\r\n"));

    if (c.result == registry::RefreshResult::Replaced) {
        ASSERT_EQ(installed.size(), 1u);
        EXPECT_EQ(installed[0].table->baseFor("sg"), "https://rdap.nic.sg/");
        EXPECT_EQ(published(refresher.publication()), "2026-03-01T00:00:00Z");
        // The copy kept is the file as fetched, and the next start takes it over the bundled
        // table.
        EXPECT_EQ(registry::readWholeFile(saved.string()), kNewer);
        std::string why;
        const auto next = registry::savedBootstrapIfNewer(*registry::readWholeFile(saved.string()),
                                                          inUse(), &why);
        ASSERT_TRUE(next) << why;
        EXPECT_EQ(next->table->baseFor("sg"), "https://rdap.nic.sg/");
        EXPECT_FALSE(
            std::filesystem::exists(dir / ("rdap-dns.json.tmp." + std::to_string(::getpid()))));
    } else {
        EXPECT_TRUE(installed.empty());
        EXPECT_FALSE(std::filesystem::exists(saved));
        EXPECT_EQ(published(refresher.publication()), kInUse);
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Iana, BootstrapRefresh, ::testing::ValuesIn(kRefreshCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BootstrapRefresh, AFailedSaveKeepsTheOldCopyAndSaysSo) {
    RawServer iana;
    iana.enqueue(httpReply(200, kNewer));
    const auto dir = freshDirectory("unwritable");
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "rdap-dns.json") << "old copy";
    // A directory where the state directory should be makes every write fail.
    registry::BootstrapRefresher::Config config;
    config.url = "http://" + iana.address() + "/rdap/dns.json";
    config.save = [&dir](std::string_view text, std::string* error) {
        return domainreg::service::statedir::writeAtomically((dir / "rdap-dns.json").string(), "x",
                                                             text, error);
    };
    bool installed = false;
    config.install = [&installed](const registry::BootstrapSnapshot&) { installed = true; };
    registry::BootstrapRefresher refresher(config, inUse());
    EXPECT_EQ(refresher.refreshNow(), registry::RefreshResult::NotSaved);
    EXPECT_TRUE(installed);  // the table in memory is good all the same
    EXPECT_EQ(registry::readWholeFile((dir / "rdap-dns.json").string()), "old copy");
    std::filesystem::remove_all(dir);
}

TEST(BootstrapRefresh, AStartKeepsTheBundledTableOverAnOlderOrBrokenCopy) {
    std::string why;
    EXPECT_FALSE(
        registry::savedBootstrapIfNewer(dnsJson("2025-11-04T18:00:01Z", 40), inUse(), &why));
    EXPECT_NE(why.find("not after"), std::string::npos) << why;
    EXPECT_FALSE(registry::savedBootstrapIfNewer(dnsJson(kInUse, 40), inUse(), &why));
    EXPECT_FALSE(registry::savedBootstrapIfNewer("{\"services\":[", inUse(), &why));
    // A copy kept by an earlier version that took such files is passed over as well.
    EXPECT_FALSE(registry::savedBootstrapIfNewer(kFuture, inUse(), &why));
    EXPECT_NE(why.find("later than now"), std::string::npos) << why;
    EXPECT_FALSE(registry::savedBootstrapIfNewer(kPlainHttp, inUse(), &why));
    EXPECT_NE(why.find("plain http"), std::string::npos) << why;
    EXPECT_TRUE(registry::savedBootstrapIfNewer(kNewer, inUse(), &why)) << why;
}

TEST(BootstrapRefresh, StopEndsATransferInFlight) {
    RawServer iana;
    iana.enqueue(
        Script{Step::send("HTTP/1.1 200 OK\r\nContent-Length: 99999\r\n\r\n{"), Step::hang()});
    registry::BootstrapRefresher::Config config;
    config.url = "http://" + iana.address() + "/rdap/dns.json";
    config.limits.transferLimit = 30s;
    registry::BootstrapRefresher refresher(config, inUse());
    refresher.start();
    ASSERT_TRUE(waitUntil([&] { return iana.requests().size() == 1; }, 5s));
    const auto before = std::chrono::steady_clock::now();
    refresher.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(BootstrapRefresh, IntervalsAreSecondsOrANumberWithAUnit) {
    struct Case {
        const char* text;
        std::optional<long long> seconds;
    };
    const Case cases[] = {{"86400", 86400}, {"24h", 86400}, {"90m", 5400}, {"2d", 172800},
                          {"15s", 15},      {"0", 0},       {"", {}},      {"h", {}},
                          {"-1", {}},       {"1.5h", {}},   {"24 h", {}},  {"400d", {}}};
    for (const Case& c : cases) {
        const auto got = registry::parseInterval(c.text);
        EXPECT_EQ(got ? std::optional<long long>(got->count()) : std::nullopt, c.seconds) << c.text;
    }
}

// IANA's WHOIS server's replies for a top-level domain, trimmed (whois.iana.org, 2026).
constexpr const char* kIanaGoogle =
    "% IANA WHOIS server\n"
    "% for more information on IANA, visit http://www.iana.org\n"
    "% This query returned 1 object\n"
    "\n"
    "refer:        whois.nic.google\n"
    "\n"
    "domain:       GOOGLE\n"
    "\n"
    "organisation: Charleston Road Registry Inc.\n"
    "address:      1600 Amphitheatre Parkway\n"
    "\n"
    "contact:      administrative\n"
    "name:         Registry Administrator\n"
    "e-mail:       crr-admin@google.com\n"
    "\n"
    "nserver:      NS-TLD1.CHARLESTONROADREGISTRY.COM 216.239.32.105\n"
    "\n"
    "whois:        whois.nic.google\n"
    "\n"
    "status:       ACTIVE\n"
    "remarks:      Registration information: https://www.registry.google\n"
    "\n"
    "created:      2014-09-04\n"
    "changed:      2024-07-24\n"
    "source:       IANA\n"
    "\n";

// A delegated TLD whose record names no WHOIS server.
constexpr const char* kIanaNoWhois =
    "% IANA WHOIS server\n"
    "% for more information on IANA, visit http://www.iana.org\n"
    "% This query returned 1 object\n"
    "\n"
    "domain:       ER\n"
    "\n"
    "organisation: Eritrea Telecommunication Services Corporation (EriTel)\n"
    "\n"
    "status:       ACTIVE\n"
    "\n"
    "created:      1996-09-24\n"
    "changed:      2020-03-03\n"
    "source:       IANA\n"
    "\n";

constexpr const char* kIanaNoObject =
    "% IANA WHOIS server\n"
    "% for more information on IANA, visit http://www.iana.org\n"
    "%\n"
    "% This query returned 0 objects.\n";

struct ReplyCase {
    const char* name;
    std::string reply;
    registry::IanaAnswer::Kind kind;
    const char* host;
};

std::ostream& operator<<(std::ostream& out, const ReplyCase& c) {
    return out << c.name;
}

const ReplyCase kReplyCases[] = {
    {"refer_line", kIanaGoogle, registry::IanaAnswer::Kind::Server, "whois.nic.google"},
    {"whois_line_only",
     "% IANA WHOIS server\r\ndomain:       XYZ\r\nWhois:  WHOIS.NIC.XYZ \r\nsource: IANA\r\n",
     registry::IanaAnswer::Kind::Server, "whois.nic.xyz"},
    {"refer_before_whois",
     "% IANA WHOIS server\nwhois: whois.second.example\nrefer: whois.first.example\n",
     registry::IanaAnswer::Kind::Server, "whois.first.example"},
    {"no_whois_line", kIanaNoWhois, registry::IanaAnswer::Kind::NoServer, ""},
    {"no_object", kIanaNoObject, registry::IanaAnswer::Kind::NoServer, ""},
    {"garbage", "\x16\x03\x01\x02\x00 hello\n<html>busy</html>\n",
     registry::IanaAnswer::Kind::Unreadable, ""},
    {"empty", "", registry::IanaAnswer::Kind::Unreadable, ""},
    {"refer_not_a_host", "% IANA WHOIS server\nrefer: rm -rf /; whois.x\n",
     registry::IanaAnswer::Kind::Unreadable, ""},
};

class IanaReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(IanaReply, IsReadAsTheStandardClientReadsIt) {
    const ReplyCase& c = GetParam();
    const registry::IanaAnswer answer = registry::readIanaReply(c.reply);
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.host, c.host);
}

INSTANTIATE_TEST_SUITE_P(WhoisIanaOrg, IanaReply, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

ServerOptions whoisServer() {
    ServerOptions options;
    options.framing = Framing::Line;
    return options;
}

registry::IanaReferral::Config referralTo(const RawServer& server) {
    registry::IanaReferral::Config config;
    config.server = {"127.0.0.1", server.port()};
    config.queryLimit = 700ms;
    return config;
}

registry::IanaReferral::Outcome findNow(registry::IanaReferral& referral, const std::string& tld) {
    std::mutex mutex;
    std::optional<registry::IanaReferral::Outcome> got;
    referral.find(tld, [&](const registry::IanaReferral::Outcome& outcome) {
        std::lock_guard lock(mutex);
        got = outcome;
    });
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return got.has_value();
        },
        5s));
    std::lock_guard lock(mutex);
    return got.value_or(registry::IanaReferral::Outcome{});
}

TEST(IanaReferral, AsksOnceForTwoNamesAndSendsTheTldAsAWhoisQuery) {
    RawServer iana(whoisServer());
    iana.enqueue(Script{Step::pause(200), Step::send(kIanaGoogle), Step::close()});
    registry::IanaReferral referral(referralTo(iana));
    std::mutex mutex;
    std::vector<std::string> hosts;
    for (int i = 0; i < 2; ++i) {  // two names under .google while the query is out
        referral.find("google", [&](const registry::IanaReferral::Outcome& outcome) {
            std::lock_guard lock(mutex);
            hosts.push_back(outcome.server ? outcome.server->host : outcome.reason);
        });
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return hosts.size() == 2;
        },
        5s));
    EXPECT_EQ(hosts, (std::vector<std::string>{"whois.nic.google", "whois.nic.google"}));
    // A third, later, comes from the cache.
    const auto later = findNow(referral, "google");
    ASSERT_TRUE(later.server);
    EXPECT_EQ(later.server->port, 43);
    ASSERT_EQ(iana.requests().size(), 1u);
    EXPECT_EQ(iana.requests()[0].bytes, "google\r\n");
    EXPECT_EQ(referral.queries(), 1u);
}

TEST(IanaReferral, ANegativeAnswerIsCachedAndAFailureNamesNoServer) {
    RawServer iana(whoisServer());
    iana.enqueue(Script{Step::send(kIanaNoObject), Step::close()});
    iana.enqueue(Script{Step::send("garbage without a key\n"), Step::close()});
    iana.enqueue(Script{Step::hang()});
    registry::IanaReferral referral(referralTo(iana));

    const auto none = findNow(referral, "zzz");
    EXPECT_FALSE(none.server);
    EXPECT_NE(none.reason.find("no route found"), std::string::npos) << none.reason;
    EXPECT_FALSE(findNow(referral, "zzz").server);  // cached: not asked again
    EXPECT_EQ(iana.requests().size(), 1u);

    const auto garbage = findNow(referral, "yyy");
    EXPECT_FALSE(garbage.server);
    EXPECT_NE(garbage.reason.find("names no WHOIS server"), std::string::npos) << garbage.reason;

    const auto before = std::chrono::steady_clock::now();
    const auto slow = findNow(referral, "xxx");
    EXPECT_FALSE(slow.server);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(iana.requests().size(), 3u);
}

TEST(IanaReferral, NamesUnderTooManyNewTldsAtOnceFailAtOnce) {
    RawServer iana(whoisServer());
    iana.enqueue(Script{Step::hang()});
    iana.enqueue(Script{Step::hang()});
    auto config = referralTo(iana);
    config.maxWaiting = 2;
    registry::IanaReferral referral(config);
    int answered = 0;
    referral.find("aaa", [&answered](const registry::IanaReferral::Outcome&) { ++answered; });
    referral.find("bbb", [&answered](const registry::IanaReferral::Outcome&) { ++answered; });
    referral.find("aaa", [&answered](const registry::IanaReferral::Outcome&) { ++answered; });
    std::optional<registry::IanaReferral::Outcome> third;
    referral.find("ccc", [&third](const registry::IanaReferral::Outcome& o) { third = o; });
    ASSERT_TRUE(third);  // at once, on this thread
    EXPECT_FALSE(third->server);
    EXPECT_NE(third->reason.find("too many TLDs"), std::string::npos) << third->reason;
    referral.stop();  // the two waiting are answered too
    EXPECT_EQ(answered, 3);
}

TEST(IanaReferral, AnOverlongReplyNamesNoServer) {
    RawServer iana(whoisServer());
    iana.enqueue(Script{Step::send("% IANA WHOIS server\n"), Step::send("remarks: x\n", 20000),
                        Step::send("refer: whois.nic.google\n"), Step::close()});
    auto config = referralTo(iana);
    config.maxReply = 16 * 1024;
    registry::IanaReferral referral(config);
    const auto outcome = findNow(referral, "google");
    EXPECT_FALSE(outcome.server);
    EXPECT_NE(outcome.reason.find("over 16384 bytes"), std::string::npos) << outcome.reason;
}

// A referral is plain text anyone on the way can write: it is never followed to this machine
// or its network, whatever the spelling, unless the operator's own tables name that host.
TEST(IanaReferral, ARefusalToAnInnerAddressIsNotFollowed) {
    struct Case {
        const char* refer;
        bool followed;
    };
    const Case cases[] = {
        {"127.0.0.2", false},
        {"localhost", false},
        {"2130706434", false},
        {"0x7f000002", false},
        {"0", false},
        {"10.1.2.3", false},
        {"169.254.169.254", false},
        {"192.168.0.1", false},
        {"whois.localhost", false},
        {"whois.internal", false},
        {"intranet", false},
        {"172.16.0.1", false},
        {"whois.nic.google", true},
        {"whois.xn--fiqs8s", true},
    };
    for (const Case& c : cases) {
        RawServer iana(whoisServer());
        iana.enqueue(
            Script{Step::send(std::string("% IANA WHOIS server\nrefer: ") + c.refer + "\n"),
                   Step::close()});
        registry::IanaReferral referral(referralTo(iana));
        const auto outcome = findNow(referral, "zz");
        EXPECT_EQ(outcome.server.has_value(), c.followed) << c.refer << ": " << outcome.reason;
        if (!c.followed) {
            EXPECT_NE(outcome.reason.find(std::string("refers .zz to ") + c.refer),
                      std::string::npos)
                << outcome.reason;
        }
    }
    // The operator's --whois names a host on loopback: a referral to it is followed.
    RawServer iana(whoisServer());
    iana.enqueue(Script{Step::send("% IANA WHOIS server\nrefer: 127.0.0.1\n"), Step::close()});
    auto config = referralTo(iana);
    config.trustedHosts.insert("127.0.0.1");
    registry::IanaReferral referral(config);
    const auto outcome = findNow(referral, "zz");
    ASSERT_TRUE(outcome.server) << outcome.reason;
    EXPECT_EQ(outcome.server->host, "127.0.0.1");
}

TEST(IanaReferral, SpecialUseNamesAreNeverAskedAbout) {
    for (const char* tld : {"example", "test", "invalid", "localhost", "onion", "internal"}) {
        EXPECT_TRUE(registry::isSpecialUseTld(tld)) << tld;
    }
    EXPECT_FALSE(registry::isSpecialUseTld("google"));
}

#ifdef DOMAINREG_CHECKD_EXECUTABLE

// The service as a process: a refresh swapped in while it runs, kept, and taken at the next
// start; IANA's referral for a TLD no table has.
class ServiceUpkeep : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        m_bootstrap = (m_dir / "dns.json").string();
        std::ofstream(m_bootstrap) << dnsJson(kInUse, 40);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::vector<std::string> refreshing(const std::string& url) const {
        return {"--rdap-bootstrap",
                m_bootstrap,
                "--rdap-bootstrap-refresh",
                "1",
                "--rdap-bootstrap-url",
                url,
                "--rdap-bootstrap-timeout",
                "0.5",
                "--state-dir",
                (m_dir / "state").string()};
    }

    std::filesystem::path m_dir;
    std::string m_bootstrap;
};

// Whether /v1/suffixes lists the TLDs the newer file adds: tld41 and an RDAP base for .sg.
bool listsTheNewerFile(const DaemonProcess& daemon) {
    const std::string body = apiGet(daemon.port(), "/v1/suffixes").body;
    return body.find("\"suffix\":\"tld41\"") != std::string::npos &&
           body.find("\"base\":\"https://rdap.nic.sg/\"") != std::string::npos;
}

TEST_F(ServiceUpkeep, ANewerFileIsSwappedInWhileRunningKeptAndTakenAtTheNextStart) {
    RawServer iana;
    iana.enqueue(httpReply(404, "not here"));
    iana.enqueue(httpReply(200, kNewer.substr(0, 500)));
    iana.enqueue(httpReply(200, kNewer));
    const std::string url = "http://" + iana.address() + "/rdap/dns.json";
    {
        DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE, refreshing(url));
        EXPECT_FALSE(listsTheNewerFile(daemon));
        ASSERT_TRUE(daemon.waitForLine(": replaced (published 2026-03-01T00:00:00Z", 10s));
        EXPECT_TRUE(daemon.waitForLine(": http-error (HTTP status 404)", 0ms));
        EXPECT_TRUE(daemon.waitForLine(": broken (", 0ms));
        EXPECT_TRUE(listsTheNewerFile(daemon));  // swapped in while running

        const std::string metrics = apiGet(daemon.port(), "/metrics").body;
        for (const char* line :
             {"domainreg_rdap_bootstrap_refresh_total{result=\"replaced\"} 1\n",
              "domainreg_rdap_bootstrap_refresh_total{result=\"broken\"} 1\n",
              "domainreg_rdap_bootstrap_refresh_total{result=\"http-error\"} 1\n",
              "domainreg_rdap_bootstrap_publication_seconds 1772323200\n"}) {
            EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
        }
        EXPECT_EQ(daemon.stop(), 0);
    }
    EXPECT_EQ(registry::readWholeFile((m_dir / "state" / "rdap-dns.json").string()), kNewer);

    // Started again with IANA gone: the copy kept is the table, and refreshes that fail keep
    // it.
    iana.stop();
    DaemonProcess again(DOMAINREG_CHECKD_EXECUTABLE, refreshing(url));
    EXPECT_TRUE(again.waitForLine("published 2026-03-01T00:00:00Z, 43 TLDs", 0ms));
    EXPECT_TRUE(listsTheNewerFile(again));
    ASSERT_TRUE(again.waitForLine(": unreachable (", 10s));
    EXPECT_TRUE(listsTheNewerFile(again));
}

TEST_F(ServiceUpkeep, ACheckUnderWayWhenTheTableIsSwappedKeepsItsRoute) {
    // tld0's registry is on loopback in the table at start and elsewhere in the newer file; it
    // answers once the refresh has swapped the newer file in.
    std::atomic<DaemonProcess*> running{nullptr};
    ServerOptions registryOptions;
    registryOptions.responder = [&running](const RecordedRequest&) {
        EXPECT_TRUE(waitUntil([&running] { return running.load() != nullptr; }, 5s));
        EXPECT_TRUE(running.load()->waitForLine(": replaced (", 10s));
        return Script{Step::send("HTTP/1.1 404 Not Found\r\nContent-Type: "
                                 "application/rdap+json\r\nContent-Length: 2\r\n\r\n{}"),
                      Step::close()};
    };
    RawServer registry(registryOptions);
    std::string table = dnsJson(kInUse, 40);
    const std::string remote = "https://rdap0.example/rdap/";
    table.replace(table.find(remote), remote.size(), "http://" + registry.address() + "/rdap/");
    std::ofstream(m_bootstrap, std::ios::trunc) << table;
    RawServer iana;
    iana.enqueue(httpReply(200, kNewer));
    DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE,
                         refreshing("http://" + iana.address() + "/rdap/dns.json"));
    running = &daemon;
    const auto answer = apiGet(daemon.port(), "/v1/check?name=quiet.tld0");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find("\"verdict\":\"free\""), std::string::npos) << answer.body;
    ASSERT_EQ(registry.requests().size(), 1u);
    EXPECT_TRUE(registry.requests()[0].bytes.starts_with("GET /rdap/domain/quiet.tld0 "));
    EXPECT_NE(apiGet(daemon.port(), "/v1/suffixes").body.find(remote), std::string::npos);
}

TEST_F(ServiceUpkeep, AnUnlistedTldIsAskedOfIanaOnceAndRoutedWhereItSays) {
    RawServer iana(whoisServer());
    iana.enqueue(Script{Step::pause(100),
                        Step::send(std::string(kIanaGoogle)
                                       .replace(std::string(kIanaGoogle).find("whois.nic.google"),
                                                16, "127.0.0.1")),
                        Step::close()});
    iana.enqueue(Script{Step::send(kIanaNoObject), Step::close()});
    DaemonProcess daemon(
        DOMAINREG_CHECKD_EXECUTABLE,
        {"--rdap-bootstrap", m_bootstrap, "--iana-whois", iana.address(),
         // Names the loopback host, so that a referral to it is followed.
         "--whois", "intranet=127.0.0.1:4343", "--lookup-timeout", "3", "--connect-timeout", "1"});
    const std::string bulk = apiPost(daemon.port(), R"(["one.google","two.google"])").body;
    const auto lines = ndjsonLines(bulk);
    ASSERT_EQ(lines.size(), 2u) << bulk;
    for (const std::string& line : lines) {
        // Routed to the server IANA named (nothing listens there, so unknown, but asked).
        EXPECT_NE(line.find("\"registry\":\"127.0.0.1\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"source\":\"whois\""), std::string::npos) << line;
    }
    const auto none = apiGet(daemon.port(), "/v1/check?name=nobody.zz");
    EXPECT_EQ(none.status, 503);
    EXPECT_NE(none.body.find("no route found: IANA names no WHOIS server for .zz"),
              std::string::npos)
        << none.body;
    EXPECT_NE(none.body.find("\"reason_code\":\"no-route-found\""), std::string::npos) << none.body;
    EXPECT_EQ(apiGet(daemon.port(), "/v1/check?name=a.example").status, 400);
    const auto asked = iana.requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].bytes, "google\r\n");
    EXPECT_EQ(asked[1].bytes, "zz\r\n");
}

#endif

}  // namespace
