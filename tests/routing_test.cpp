// registry/routing: the RDAP bootstrap file, the WHOIS table, routes, the root zone table and
// the suffix directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/routing/routes.h"
#include "registry/routing/suffixdirectory.h"
#include "registry/text/names.h"

namespace {

using namespace domainreg::registry;
using namespace std::chrono_literals;

// JSON arrays `depth` deep around `inner`.
std::string nested(int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// --- Routes ------------------------------------------------------------------------------

TEST(RdapBootstrap, BundledTable) {
    const RdapBootstrap bootstrap = RdapBootstrap::bundled();
    const struct {
        std::string_view tld;
        std::optional<std::string> base;
    } rows[] = {
        {"com", "https://rdap.verisign.com/com/v1/"},
        {"net", "https://rdap.verisign.com/net/v1/"},
        {"org", "https://rdap.publicinterestregistry.org/rdap/"},
        {"info", "https://rdap.identitydigital.services/rdap/"},
        {"biz", "https://rdap.nic.biz/"},
        {"tv", "https://rdap.nic.tv/"},
        {"cc", "https://tld-rdap.verisign.com/cc/v1/"},
        {"name", "https://tld-rdap.verisign.com/name/v1/"},
        {"COM", "https://rdap.verisign.com/com/v1/"},
        {"cn", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(bootstrap.baseFor(row.tld), row.base) << row.tld;
    }
    EXPECT_TRUE(bootstrap.isRegistryHost("rdap.verisign.com"));
    EXPECT_TRUE(bootstrap.isRegistryHost("tld-rdap.verisign.com"));
    EXPECT_FALSE(bootstrap.isRegistryHost("verisign.com"));
    EXPECT_FALSE(bootstrap.isRegistryHost("rdap.verisign.com.evil.example"));
}

constexpr std::string_view kDnsJson = R"({
  "description": "RDAP bootstrap file for Domain Name System registrations",
  "publication": "2024-01-01T00:00:00Z",
  "services": [
    [["COM", "net"], ["http://rdap.one.example/base", "https://rdap.one.example/base/"]],
    [["org"], ["HTTP://RDAP.Two.Example:8080/rdap"]],
    [["info"], ["https://rdap.three.example:443/"]],
    [["biz"], ["https://rdap.four.example:8443/x/"], {"ignored": "member"}]
  ],
  "version": "1.0"
})";

TEST(RdapBootstrap, ParsesTheBootstrapFile) {
    std::string error;
    const auto bootstrap = RdapBootstrap::parse(kDnsJson, &error);
    ASSERT_TRUE(bootstrap) << error;
    EXPECT_EQ(bootstrap->baseFor("com"), "https://rdap.one.example/base/");
    EXPECT_EQ(bootstrap->baseFor("net"), "https://rdap.one.example/base/");
    EXPECT_EQ(bootstrap->baseFor("org"), "http://rdap.two.example:8080/rdap/");
    EXPECT_EQ(bootstrap->baseFor("tv"), std::nullopt);
    EXPECT_TRUE(bootstrap->isRegistryHost("rdap.two.example"));
    EXPECT_FALSE(bootstrap->isRegistryHost("rdap.verisign.com"));

    const struct {
        std::string_view suffix;
        Route::Kind kind;
        std::string_view key;
    } rows[] = {
        {"com", Route::Kind::Rdap, "rdap.one.example"},
        {"org", Route::Kind::Rdap, "rdap.two.example:8080"},
        {"info", Route::Kind::Rdap, "rdap.three.example"},
        {"biz", Route::Kind::Rdap, "rdap.four.example:8443"},
        {"com.cn", Route::Kind::Whois, "whois.cnnic.cn"},
        // In no table given: IANA's WHOIS server is left to name its registry.
        {"tv", Route::Kind::Unlisted, ""},
    };
    for (const auto& row : rows) {
        const Route route = routeFor(row.suffix, *bootstrap, WhoisTable::bundled());
        EXPECT_EQ(route.kind, row.kind) << row.suffix;
        EXPECT_EQ(route.registryKey, row.key) << row.suffix;
    }
}

TEST(RdapBootstrap, RefusesBadFiles) {
    const std::string rows[] = {
        "",
        "not json",
        "[]",
        "{}",
        R"({"services": {}})",
        R"({"services": []})",
        R"({"services": [[["com"]]]})",
        R"({"services": [["com", ["https://r.example/"]]]})",
        R"({"services": [[["com"], []]]})",
        R"({"services": [[[1], ["https://r.example/"]]]})",
        R"({"services": [[["com"], [1]]]})",
        R"({"services": [[["com"], ["ftp://r.example/"]]]})",
        R"({"services": [[["com"], ["https://"]]]})",
        R"({"services": [[["com"], ["https:///rdap/"]]]})",
        R"({"services": [[["com"], ["https://user@r.example/"]]]})",
        R"({"services": [[["com"], ["https://r.example:0/"]]]})",
        R"({"services": [[["com"], ["https://r.example/a b/"]]]})",
        R"({"services": [[["com"], ["https://r.example/?q"]]]})",
        R"({"services": [[["c_m"], ["https://r.example/"]]]})",
        R"({"services": [[["co.m"], ["https://r.example/"]]]})",
        R"({"services": [[[""], ["https://r.example/"]]]})",
        R"({"services": [[["com"], ["https://r.example/"]]], "x": )" + nested(100000, "") + "}",
    };
    for (const std::string& json : rows) {
        std::string error;
        EXPECT_EQ(RdapBootstrap::parse(json, &error), std::nullopt) << json.substr(0, 80);
        EXPECT_FALSE(error.empty()) << json.substr(0, 80);
    }
}

TEST(WhoisTable, SetReadsTheOption) {
    const struct {
        std::string_view option;
        bool ok;
        std::string_view host;  // what serverFor("com.cn") gives then
        int port;
    } rows[] = {
        {"com.cn=whois.one.example", true, "whois.one.example", 43},
        {"cn=127.0.0.1:4343", true, "127.0.0.1", 4343},
        {"COM.CN=Whois.One.Example:65535", true, "whois.one.example", 65535},
        {"net.cn=whois.one.example", true, "whois.cnnic.cn", 43},
        {"cn", false, "", 0},
        {"=whois.one.example", false, "", 0},
        {"cn=", false, "", 0},
        {".cn=h.example", false, "", 0},
        {"cn.=h.example", false, "", 0},
        {"com..cn=h.example", false, "", 0},
        {"-cn=h.example", false, "", 0},
        {"c_n=h.example", false, "", 0},
        {"cn=h_x.example", false, "", 0},
        {"cn=h example", false, "", 0},
        {"cn=h.example:", false, "", 0},
        {"cn=h.example:0", false, "", 0},
        {"cn=h.example:65536", false, "", 0},
        {"cn=h.example:+43", false, "", 0},
        {"cn=h.example:43x", false, "", 0},
        {"cn=h.example:1:2", false, "", 0},
        {"cn=:43", false, "", 0},
    };
    for (const auto& row : rows) {
        WhoisTable table = WhoisTable::bundled();
        std::string error;
        EXPECT_EQ(table.set(row.option, &error), row.ok) << row.option;
        EXPECT_EQ(error.empty(), row.ok) << row.option;
        const auto server = table.serverFor("com.cn");
        ASSERT_TRUE(server) << row.option;
        if (row.ok) {
            EXPECT_EQ(server->host, row.host) << row.option;
            EXPECT_EQ(server->port, row.port) << row.option;
        } else {
            EXPECT_EQ(server->host, "whois.cnnic.cn") << row.option;  // left as it was
        }
    }
}

TEST(WhoisTable, ASuffixFindsItselfBeforeItsTld) {
    WhoisTable table = WhoisTable::bundled();
    ASSERT_TRUE(table.set("com.cn=whois.one.example", nullptr));
    EXPECT_EQ(table.serverFor("com.cn")->host, "whois.one.example");
    EXPECT_EQ(table.serverFor("net.cn")->host, "whois.cnnic.cn");
    EXPECT_EQ(table.serverFor("cn")->host, "whois.cnnic.cn");
    EXPECT_EQ(table.serverFor("com"), std::nullopt);
    EXPECT_EQ(table.serverFor("xcn"), std::nullopt);
    EXPECT_EQ(table.serverFor(""), std::nullopt);
}

TEST(RouteFor, PrefersWhoisThenRdapByTheLastLabel) {
    WhoisTable whois = WhoisTable::bundled();
    ASSERT_TRUE(whois.set("tv=whois.tv.example:4343", nullptr));
    const RdapBootstrap rdap = RdapBootstrap::bundled();
    const struct {
        std::string_view suffix;
        Route::Kind kind;
        std::string_view key;
        std::string_view rdapBase;
    } rows[] = {
        {"com", Route::Kind::Rdap, "rdap.verisign.com", "https://rdap.verisign.com/com/v1/"},
        {"name", Route::Kind::Rdap, "tld-rdap.verisign.com",
         "https://tld-rdap.verisign.com/name/v1/"},
        {"com.cn", Route::Kind::Whois, "whois.cnnic.cn", ""},
        {"cn", Route::Kind::Whois, "whois.cnnic.cn", ""},
        {"tv", Route::Kind::Whois, "whois.tv.example:4343", ""},
        {"co.com", Route::Kind::Rdap, "rdap.verisign.com", "https://rdap.verisign.com/com/v1/"},
        {"xyz", Route::Kind::Rdap, "rdap.centralnic.com", "https://rdap.centralnic.com/xyz/"},
        {"", Route::Kind::None, "", ""},
    };
    for (const auto& row : rows) {
        const Route route = routeFor(row.suffix, rdap, whois);
        EXPECT_EQ(route.kind, row.kind) << row.suffix;
        EXPECT_EQ(route.registryKey, row.key) << row.suffix;
        EXPECT_EQ(route.rdapBase, row.rdapBase) << row.suffix;
    }
    EXPECT_EQ(routeFor("tv", rdap, whois).whois.port, 4343);
    EXPECT_EQ(routeFor("com.cn", rdap, whois).whois.port, 43);
}

TEST(RdapBootstrap, BundledFileIsIanasWholeFileWithItsDate) {
    const RdapBootstrap bootstrap = RdapBootstrap::bundled();
    EXPECT_EQ(bootstrap.publication(), "2026-01-30T00:00:01Z");
    EXPECT_EQ(bootstrap.bases().size(), 1195u);
    std::string error;
    const auto parsed = RdapBootstrap::parse(R"({"publication":"2026-02-01T00:00:00Z",)"
                                             R"("services":[[["com"],["https://r.example/"]]]})",
                                             &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->publication(), "2026-02-01T00:00:00Z");
    // A publication that is not printable text is left out, not shown.
    const auto odd = RdapBootstrap::parse(
        R"({"publication":"a\"b c\n","services":[[["com"],["https://r.example/"]]]})", &error);
    ASSERT_TRUE(odd) << error;
    EXPECT_EQ(odd->publication(), "");
}

// Looked up by binary search: the table must be sorted, each TLD once, each server a host.
TEST(RootZone, RowsAreSortedUniqueAndComplete) {
    const auto rows = rootZone();
    ASSERT_GT(rows.size(), 1400u);
    std::size_t withRoute = 0;
    const RdapBootstrap bootstrap = RdapBootstrap::bundled();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(rows[i - 1].tld, rows[i].tld);
        }
        EXPECT_EQ(rows[i].host.empty(), rows[i].whois != WhoisEntry::Server) << rows[i].tld;
        const bool rdap = bootstrap.baseFor(rows[i].tld).has_value();
        withRoute += rdap || rows[i].whois == WhoisEntry::Server ? 1 : 0;
    }
    EXPECT_GE(withRoute, 1350u);
    EXPECT_EQ(rootZoneRow("de")->host, "whois.denic.de");
    EXPECT_EQ(rootZoneRow("zz"), nullptr);
}

// A small list in the Public Suffix List's format, so that no case hangs on the machine's copy.
class SuffixDirectoryTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_path =
            std::filesystem::temp_directory_path() / ("psl-" + std::to_string(::getpid()) + ".dat");
        std::ofstream(s_path) << "// ===BEGIN ICANN DOMAINS===\n"
                                 "uk\nco.uk\nau\ncom.au\njp\nco.jp\nbr\ncom.br\ncn\ncom.cn\n"
                                 "gov.cn\nedu.cn\n公司.cn\nio\ngov\nnet\nxn--fiqs8s\n"
                                 "// ===END ICANN DOMAINS===\n"
                                 "// ===BEGIN PRIVATE DOMAINS===\n"
                                 "github.io\nblogspot.com\n"
                                 "// ===END PRIVATE DOMAINS===\n";
        s_suffixes = PublicSuffixes::load(s_path.string());  // listed from the file when asked
    }
    static void TearDownTestSuite() {
        s_suffixes.reset();
        std::filesystem::remove(s_path);
    }

    static std::shared_ptr<const RoutingHolder> routing(std::vector<std::string> whoisOptions) {
        WhoisTable whois = WhoisTable::bundled();
        for (const std::string& option : whoisOptions) {
            EXPECT_TRUE(whois.set(option, nullptr)) << option;
        }
        return std::make_shared<RoutingHolder>(
            std::make_shared<const Routing>(RdapBootstrap::bundled(), std::move(whois)));
    }

    static inline std::filesystem::path s_path;
    static inline std::shared_ptr<const PublicSuffixes> s_suffixes;
};

TEST_F(SuffixDirectoryTest, EveryKindOfNameFindsItsRouteOrItsReason) {
    ASSERT_TRUE(s_suffixes);
    const SuffixDirectory directory(routing({"de=127.0.0.1:4343"}), s_suffixes);
    const struct {
        std::string_view input;
        std::string_view name;    // empty: refused
        std::string_view suffix;  // refused: the reason code, if any
        Route::Kind kind;
        std::string_view registry;  // refused: part of the error
        std::string_view unicode = {};
        std::string_view restricted = {};
    } rows[] = {
        {"example.com", "example.com", "com", Route::Kind::Rdap, "rdap.verisign.com"},
        // WHOIS by the root zone table, overridden by --whois (its TLD still names the profile).
        {"example.jp", "example.jp", "jp", Route::Kind::Whois, "whois.jprs.jp"},
        {"EXAMPLE.DE.", "example.de", "de", Route::Kind::Whois, "127.0.0.1:4343"},
        // Under second-level public suffixes, at their TLD's registry.
        {"example.co.uk", "example.co.uk", "co.uk", Route::Kind::Rdap, "rdap.nominet.uk"},
        {"example.com.au", "example.com.au", "com.au", Route::Kind::Whois, "whois.auda.org.au"},
        {"example.co.jp", "example.co.jp", "co.jp", Route::Kind::Whois, "whois.jprs.jp"},
        {"example.com.br", "example.com.br", "com.br", Route::Kind::Rdap, "rdap.registro.br"},
        // The window's suffixes as before.
        {"example.cn", "example.cn", "cn", Route::Kind::Whois, "whois.cnnic.cn"},
        {"example.com.cn", "example.com.cn", "com.cn", Route::Kind::Whois, "whois.cnnic.cn"},
        {"example.gov.cn", "example.gov.cn", "gov.cn", Route::Kind::Whois, "whois.cnnic.cn",
         "example.gov.cn", "government"},
        {"example.gov", "example.gov", "gov", Route::Kind::Rdap, "rdap.nic.gov", "example.gov",
         "government"},
        // IDN TLDs by U-label and by A-label.
        {"例子.中国", "xn--fsqu00a.xn--fiqs8s", "xn--fiqs8s", Route::Kind::Whois, "whois.cnnic.cn",
         "例子.中国"},
        {"例子.xn--fiqz9s", "xn--fsqu00a.xn--fiqz9s", "xn--fiqz9s", Route::Kind::Whois,
         "whois.cnnic.cn", "例子.中國"},
        {"例子.公司", "xn--fsqu00a.xn--55qx5d", "xn--55qx5d", Route::Kind::Rdap,
         "restwhois.ngtld.cn", "例子.公司"},
        {"例子.网络", "xn--fsqu00a.xn--io0a7i", "xn--io0a7i", Route::Kind::Rdap,
         "restwhois.ngtld.cn", "例子.网络"},
        {"例子.公司.cn", "xn--fsqu00a.xn--55qx5d.cn", "xn--55qx5d.cn", Route::Kind::Whois,
         "whois.cnnic.cn", "例子.公司.cn"},
        // A private suffix's owner is itself a registrable name.
        {"github.io", "github.io", "io", Route::Kind::Whois, "whois.nic.io"},
        // No public service: answered (unknown), not refused.
        {"example.al", "example.al", "al", Route::Kind::NoService, ""},
        // Refused, each with its reason.
        {"www.example.co.uk", "", kDeeperThanRegistrable, Route::Kind::None,
         "the registrable name is example.co.uk"},
        {"a.b.example.com", "", kDeeperThanRegistrable, Route::Kind::None, "before .com"},
        {"alice.github.io", "", kPrivateSuffix, Route::Kind::None, ".github.io is a private"},
        {"x.blogspot.com", "", kPrivateSuffix, Route::Kind::None, ".blogspot.com"},
        {"co.uk", "", "is-suffix", Route::Kind::None, ".co.uk is a suffix"},
        {"de", "", "is-suffix", Route::Kind::None, ".de is a suffix"},
        {"example.zz", "", "no-registry", Route::Kind::None, "no registry known for .zz"},
        {"example", "", "no-suffix", Route::Kind::None, "no suffix"},
    };
    for (const auto& row : rows) {
        const ApiName resolved = directory.resolve(row.input);
        if (row.name.empty()) {
            EXPECT_FALSE(resolved.ok()) << row.input;
            EXPECT_EQ(resolved.reasonCode, row.suffix) << row.input;
            EXPECT_NE(resolved.error.find(row.registry), std::string::npos)
                << row.input << ": " << resolved.error;
            continue;
        }
        ASSERT_TRUE(resolved.ok()) << row.input << ": " << resolved.error;
        EXPECT_EQ(resolved.domain.name, row.name) << row.input;
        EXPECT_EQ(resolved.suffix, row.suffix) << row.input;
        ASSERT_TRUE(resolved.route) << row.input;
        EXPECT_EQ(resolved.route->kind, row.kind) << row.input;
        EXPECT_EQ(resolved.route->registryKey, row.registry) << row.input;
        EXPECT_EQ(resolved.route->tld,
                  std::string_view(row.suffix).substr(row.suffix.rfind('.') + 1))
            << row.input;
        if (!row.unicode.empty()) {
            EXPECT_EQ(resolved.domain.unicodeName, row.unicode) << row.input;
        }
        EXPECT_EQ(resolved.restricted, row.restricted) << row.input;
    }
}

TEST_F(SuffixDirectoryTest, ListsEveryTldAndTheSuffixesUnderItWithTheirRoutes) {
    const SuffixDirectory directory(routing({}), s_suffixes);
    const auto list = nlohmann::json::parse(directory.suffixesJson(10));
    EXPECT_EQ(list["rdap_bootstrap"]["publication"], "2026-01-30T00:00:01Z");
    std::map<std::string, nlohmann::json> bySuffix;
    for (const auto& entry : list["suffixes"]) {
        bySuffix[entry["suffix"].get<std::string>()] = entry;
    }
    EXPECT_EQ(bySuffix["co.uk"]["under"], "uk");
    EXPECT_EQ(bySuffix["co.uk"]["base"], "https://rdap.nominet.uk/uk/");
    EXPECT_EQ(bySuffix["com.au"]["host"], "whois.auda.org.au:43");
    EXPECT_EQ(bySuffix["xn--55qx5d.cn"]["unicode"], "公司.cn");
    EXPECT_EQ(bySuffix["xn--fiqs8s"]["unicode"], "中国");
    EXPECT_EQ(bySuffix["xn--fiqs8s"]["type"], "country-code");
    EXPECT_EQ(bySuffix["gov.cn"]["restricted"], "government");
    EXPECT_EQ(bySuffix["al"]["source"], "none");
    EXPECT_FALSE(bySuffix.contains("github.io"));  // private
}

// The list the service uses: Debian's copy, whatever its date, knows these long-standing rows.
TEST(PublicSuffixes, SystemListKnowsIcannAndPrivateSuffixes) {
    const auto suffixes = PublicSuffixes::system();
    ASSERT_TRUE(suffixes);
    EXPECT_TRUE(suffixes->isIcann("co.uk"));
    EXPECT_TRUE(suffixes->isIcann("com.au"));
    EXPECT_FALSE(suffixes->isIcann("example.co.uk"));
    EXPECT_TRUE(suffixes->isPrivate("github.io"));
    EXPECT_FALSE(suffixes->isPrivate("co.uk"));
}

TEST(RoutingHolder, ASnapshotInUseOutlivesItsReplacement) {
    RoutingHolder holder;
    const std::shared_ptr<const Routing> before = holder.current();
    const auto route = before->routeFor("com");
    WhoisTable whois;
    ASSERT_TRUE(whois.set("com=whois.example:4343", nullptr));
    holder.replace(std::make_shared<const Routing>(RdapBootstrap::bundled(), std::move(whois)));
    EXPECT_EQ(holder.current()->routeFor("com")->registryKey, "whois.example:4343");
    EXPECT_EQ(before->routeFor("com")->registryKey, "rdap.verisign.com");
    EXPECT_EQ(route->kind, Route::Kind::Rdap);
    holder.replace(nullptr);  // ignored
    EXPECT_TRUE(holder.current());
}

}  // namespace
