// The registry library's pure parts: names, the readers of registry answers, routes, the
// answer cache and the overrides file.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "registry/cache.h"
#include "registry/names.h"
#include "registry/overrides.h"
#include "registry/rdap.h"
#include "registry/routes.h"
#include "registry/whois.h"

namespace {

using namespace domainreg::registry;
using namespace std::chrono_literals;

// `count` distinct CJK ideographs, spread out so that Punycode cannot pack them tightly.
std::string ideographs(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        const unsigned codePoint = 0x4E00 + i * 97;
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
}

// --- GBK ---------------------------------------------------------------------------------

struct GbkCase {
    const char* what;
    std::string gbk;
    std::string utf8;
};

const GbkCase kGbkPairs[] = {
    {"ascii", "abc-09", "abc-09"},
    {"chinese", "\xD6\xD0\xCE\xC4", "中文"},
    {"mixed", "a\xD6\xD0-1", "a中-1"},
    {"full-width letters", "\xA3\xC1\xA3\xC2", "ＡＢ"},
    {"nul inside", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"empty", "", ""},
};

TEST(Gbk, ConvertsBothWays) {
    for (const GbkCase& row : kGbkPairs) {
        EXPECT_EQ(gbkToUtf8(row.gbk), row.utf8) << row.what;
        EXPECT_EQ(utf8ToGbk(row.utf8), row.gbk) << row.what;
    }
}

TEST(Gbk, RefusesWhatIsNotValid) {
    const std::string badGbk[] = {"\xD6", "ab\xD6", "\xFF", "\xD6\x20", "\x81\x7F"};
    for (const std::string& bytes : badGbk) {
        EXPECT_EQ(gbkToUtf8(bytes), std::nullopt) << testing::PrintToString(bytes);
    }
    const std::string badUtf8[] = {
        "\xC0\xAF",          // overlong '/'
        "\xED\xA0\x80",      // a surrogate
        "\xE4\xB8",          // cut short
        "\xF0\x9F\x98\x80",  // an emoji: no GBK code
        "a\xFF",
    };
    for (const std::string& text : badUtf8) {
        EXPECT_EQ(utf8ToGbk(text), std::nullopt) << testing::PrintToString(text);
    }
}

// The service converts from several threads at once; each must get its own answer.
TEST(Gbk, ThreadsDoNotShareConversionState) {
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                const GbkCase& row = kGbkPairs[(i + t) % std::size(kGbkPairs)];
                if (gbkToUtf8(row.gbk) != row.utf8 || utf8ToGbk(row.utf8) != row.gbk ||
                    gbkToUtf8("\xD6") != std::nullopt) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

// --- Names -------------------------------------------------------------------------------

struct NameCase {
    const char* what;
    std::string label;
    std::string_view suffix;
    NameError error;
    std::string_view name;  // when error is None
    std::string_view unicodeName;
};

void PrintTo(const NameCase& row, std::ostream* out) {
    *out << row.what;
}

class MakeDomainName : public testing::TestWithParam<NameCase> {};

TEST_P(MakeDomainName, ConvertsOrRefuses) {
    const NameCase& row = GetParam();
    const NameResult result = makeDomainName(row.label, row.suffix);
    EXPECT_EQ(result.error, row.error);
    if (row.error == NameError::None) {
        EXPECT_EQ(result.domain.name, row.name);
        EXPECT_EQ(result.domain.unicodeName, row.unicodeName);
        EXPECT_EQ(result.domain.aLabel, row.name.substr(0, row.name.find('.')));
    }
}

const NameCase kNameCases[] = {
    {"chinese", "中文", "cn", NameError::None, "xn--fiq228c.cn", "中文.cn"},
    {"chinese under a two-label suffix", "中文", "com.cn", NameError::None, "xn--fiq228c.com.cn",
     "中文.com.cn"},
    {"ascii upper case", "ABC", "com", NameError::None, "abc.com", "abc.com"},
    {"full-width letters", "ＡＢＣ", "com", NameError::None, "abc.com", "abc.com"},
    {"digits and inner hyphens", "a--1", "net", NameError::None, "a--1.net", "a--1.net"},
    {"an A-label as typed", "XN--FIQ228C", "cn", NameError::None, "xn--fiq228c.cn", "中文.cn"},
    {"sharp s kept (non-transitional)", "ß", "com", NameError::None, "xn--zca.com", "ß.com"},
    {"63 octets", std::string(63, 'a'), "com", NameError::None,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"},
    {"empty", "", "com", NameError::Empty, {}, {}},
    {"only characters the mapping drops", "\xC2\xAD", "com", NameError::Empty, {}, {}},
    {"ascii dot", "a.b", "com", NameError::Dotted, {}, {}},
    {"ideographic full stop", "a。b", "com", NameError::Dotted, {}, {}},
    {"full-width full stop", "a．b", "com", NameError::Dotted, {}, {}},
    {"half-width ideographic full stop", "a｡b", "com", NameError::Dotted, {}, {}},
    {"trailing dot", "abc.", "com", NameError::Dotted, {}, {}},
    {"leading hyphen", "-abc", "com", NameError::HyphenEnd, {}, {}},
    {"trailing hyphen", "abc-", "com", NameError::HyphenEnd, {}, {}},
    {"full-width trailing hyphen", "ａｂｃ－", "com", NameError::HyphenEnd, {}, {}},
    {"hyphen after chinese", "中文-", "cn", NameError::HyphenEnd, {}, {}},
    {"blank", "a b", "com", NameError::NotLdh, {}, {}},
    {"underscore", "a_b", "com", NameError::NotLdh, {}, {}},
    {"slash", "a/b", "com", NameError::NotLdh, {}, {}},
    {"hyphens in the third and fourth place", "ab--cd", "com", NameError::NotLdh, {}, {}},
    {"a broken A-label", "xn--abc", "com", NameError::NotLdh, {}, {}},
    {"an A-label whose U-label IDNA refuses", "xn--OOEOOO-OOEO", "com", NameError::NotLdh, {}, {}},
    {"a disallowed character", "⒈", "com", NameError::NotLdh, {}, {}},
    {"right-to-left digits", "١٢", "com", NameError::NotLdh, {}, {}},
    {"not UTF-8", "a\xFF", "com", NameError::NotLdh, {}, {}},
    {"nul inside", std::string("a\0b", 3), "com", NameError::NotLdh, {}, {}},
    {"64 octets", std::string(64, 'a'), "com", NameError::TooLong, {}, {}},
    {"a long chinese label", ideographs(40), "cn", NameError::TooLong, {}, {}},
    {"a huge label", std::string(100000, 'a'), "com", NameError::TooLong, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Labels, MakeDomainName, testing::ValuesIn(kNameCases));

TEST(NormalizeName, GivesTheFormMakeDomainNameGives) {
    const struct {
        std::string_view input;
        std::optional<std::string> expected;
    } rows[] = {
        {"example.com", "example.com"},
        {"Example.COM.", "example.com"},
        {"中文.CN", "xn--fiq228c.cn"},
        {"中文。cn", "xn--fiq228c.cn"},
        {"XN--FIQ228C.com.cn", "xn--fiq228c.com.cn"},
        {"ＡＢＣ．com", "abc.com"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"a..com", std::nullopt},
        {".com", std::nullopt},
        {"a_b.com", std::nullopt},
        {"-a.com", std::nullopt},
        {"a b.com", std::nullopt},
        {"a.com..", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(normalizeName(row.input), row.expected) << row.input;
    }
    EXPECT_EQ(normalizeName("中文.cn"), makeDomainName("中文", "cn").domain.name);
    // 4 labels of 63 octets and their dots: 255 octets, over the 253 a name may have.
    std::string tooLong;
    for (int i = 0; i < 4; ++i) {
        tooLong += std::string(63, 'a' + i) + ".";
    }
    tooLong.pop_back();
    EXPECT_EQ(normalizeName(tooLong), std::nullopt);
}

// --- RDAP --------------------------------------------------------------------------------

struct RdapCase {
    const char* what;
    long status;
    std::string body;
    Verdict verdict;
};

void PrintTo(const RdapCase& row, std::ostream* out) {
    *out << row.what;
}

class ClassifyRdap : public testing::TestWithParam<RdapCase> {};

TEST_P(ClassifyRdap, ReadsTheAnswer) {
    const RdapCase& row = GetParam();
    EXPECT_EQ(classifyRdap(row.status, row.body, "example.com"), row.verdict);
}

const std::string kDomainObject = R"({"objectClassName":"domain","ldhName":"example.com"})";

std::string nested(int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

const RdapCase kRdapCases[] = {
    {"the domain", 200, kDomainObject, Verdict::Registered},
    {"upper case and the root's dot", 200,
     R"({"ldhName":"EXAMPLE.Com.","objectClassName":"domain"})", Verdict::Registered},
    {"other members, nested, first", 200,
     R"({"entities":[{"objectClassName":"entity","ldhName":"other.com"}],)"
     R"("nameservers":[{"ldhName":"ns.other.com"}],"status":["active"],"port43":null,)"
     R"("objectClassName":"domain","ldhName":"example.com","x":{"y":[1,2.5,true]}})",
     Verdict::Registered},
    {"repeated with the same value", 200,
     R"({"objectClassName":"domain","ldhName":"example.com","ldhName":"example.com"})",
     Verdict::Registered},
    {"deep within the bound", 200,
     R"({"objectClassName":"domain","ldhName":"example.com","notices":)" + nested(60, "1") + "}",
     Verdict::Registered},
    {"a huge member", 200,
     R"({"remarks":")" + std::string(1 << 20, 'x') +
         R"(","objectClassName":"domain","ldhName":"example.com"})",
     Verdict::Registered},
    {"not found", 404, "", Verdict::Free},
    {"not found with a body", 404, R"({"errorCode":404})", Verdict::Free},
    {"server error", 500, kDomainObject, Verdict::Unknown},
    {"rate limited", 429, kDomainObject, Verdict::Unknown},
    {"a redirect", 302, kDomainObject, Verdict::Unknown},
    {"not JSON", 200, "<html>example.com</html>", Verdict::Unknown},
    {"empty", 200, "", Verdict::Unknown},
    {"an array", 200, "[" + kDomainObject + "]", Verdict::Unknown},
    {"a string", 200, R"("example.com")", Verdict::Unknown},
    {"cut short", 200, kDomainObject.substr(0, kDomainObject.size() - 1), Verdict::Unknown},
    {"something after the object", 200, kDomainObject + "{}", Verdict::Unknown},
    {"another class", 200, R"({"objectClassName":"entity","ldhName":"example.com"})",
     Verdict::Unknown},
    {"no class", 200, R"({"ldhName":"example.com"})", Verdict::Unknown},
    {"no ldhName", 200, R"({"objectClassName":"domain","unicodeName":"example.com"})",
     Verdict::Unknown},
    {"another name", 200, R"({"objectClassName":"domain","ldhName":"example.net"})",
     Verdict::Unknown},
    {"two dots", 200, R"({"objectClassName":"domain","ldhName":"example.com.."})",
     Verdict::Unknown},
    {"the name only in a nested object", 200,
     R"({"objectClassName":"domain","nameservers":[{"ldhName":"example.com"}]})", Verdict::Unknown},
    {"the class only in a nested object", 200,
     R"({"entities":[{"objectClassName":"domain"}],"ldhName":"example.com"})", Verdict::Unknown},
    {"ldhName holding an object", 200,
     R"({"objectClassName":"domain","ldhName":{"v":"example.com"}})", Verdict::Unknown},
    {"ldhName holding an array", 200, R"({"objectClassName":"domain","ldhName":["example.com"]})",
     Verdict::Unknown},
    {"ldhName a number", 200, R"({"objectClassName":"domain","ldhName":1})", Verdict::Unknown},
    {"ldhName repeated with another value", 200,
     R"({"objectClassName":"domain","ldhName":"example.com","ldhName":"example.net"})",
     Verdict::Unknown},
    {"too deep", 200,
     R"({"objectClassName":"domain","ldhName":"example.com","notices":)" + nested(100, "1") + "}",
     Verdict::Unknown},
    {"hostile depth", 200, nested(100000, ""), Verdict::Unknown},
    {"hostile unclosed depth", 200, std::string(100000, '{'), Verdict::Unknown},
    {"not UTF-8 in a string", 200,
     R"({"objectClassName":"domain","ldhName":"example.com","x":")"
     "\xFF"
     R"("})",
     Verdict::Unknown},
};

INSTANTIATE_TEST_SUITE_P(Answers, ClassifyRdap, testing::ValuesIn(kRdapCases));

// --- WHOIS -------------------------------------------------------------------------------

TEST(ClassifyWhois, ReadsTheReply) {
    const struct {
        const char* what;
        std::string reply;
        Verdict verdict;
    } rows[] = {
        {"no record", "No matching record.\r\n", Verdict::Free},
        {"no record, no line end", "No matching record.", Verdict::Free},
        {"registered",
         "Domain Name: example.cn\r\nROID: 2003\r\nDomain Status: ok\r\n"
         "Registrant: 张三\r\n",
         Verdict::Registered},
        {"case and blanks", "  domain name:\t EXAMPLE.CN  \n", Verdict::Registered},
        {"no blank after the colon", "Domain Name:example.cn\n", Verdict::Registered},
        {"a U-label of another name", "Domain Name: 例子.cn\n", Verdict::Unknown},
        {"another name", "Domain Name: example2.cn\n", Verdict::Unknown},
        {"a longer name", "Domain Name: example.cn.evil\n", Verdict::Unknown},
        {"the name elsewhere", "Remark: example.cn\n", Verdict::Unknown},
        {"the phrase inside a line", "Remark: No matching record. Try later\n", Verdict::Unknown},
        {"both", "No matching record.\nDomain Name: example.cn\n", Verdict::Unknown},
        {"neither", "Quota exceeded\r\n", Verdict::Unknown},
        {"empty", "", Verdict::Unknown},
        {"a control byte", "Domain Name: example.cn\n\x01", Verdict::Unknown},
        {"a nul byte", std::string("No matching record.\n\0", 21), Verdict::Unknown},
        {"DEL", "No matching record.\x7F\n", Verdict::Unknown},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(classifyWhois(row.reply, "example.cn"), row.verdict) << row.what;
    }
}

TEST(ClassifyWhois, ReadsAnIdnByEitherForm) {
    EXPECT_EQ(classifyWhois("Domain Name: xn--fiq228c.cn\n", "xn--fiq228c.cn"),
              Verdict::Registered);
    EXPECT_EQ(classifyWhois("Domain Name: 中文.cn\n", "xn--fiq228c.cn"), Verdict::Registered);
    EXPECT_EQ(classifyWhois("Domain Name: 中文.com.cn\n", "xn--fiq228c.cn"), Verdict::Unknown);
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
        {"tv", Route::Kind::None, ""},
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
        {"xyz", Route::Kind::None, "", ""},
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

// --- Answer cache ------------------------------------------------------------------------

// A cache over a clock the test moves by hand.
class AnswerCacheTest : public testing::Test {
protected:
    static constexpr std::chrono::seconds kTtlRegistered = 3600s;
    static constexpr std::chrono::seconds kTtlFree = 60s;

    AnswerCache::Clock::time_point at(std::chrono::seconds offset) const {
        return m_start + offset;
    }

    AnswerCache::Clock::time_point m_start = AnswerCache::Clock::time_point() + 1000h;
    AnswerCache m_cache{3, kTtlRegistered, kTtlFree};
};

TEST_F(AnswerCacheTest, KeepsEachVerdictForItsTimeToLive) {
    m_cache.store("registered.com", Verdict::Registered, at(0s));
    m_cache.store("free.com", Verdict::Free, at(0s));
    EXPECT_EQ(m_cache.find("registered.com", at(kTtlRegistered - 1s)), Verdict::Registered);
    EXPECT_EQ(m_cache.find("free.com", at(kTtlFree - 1s)), Verdict::Free);
    EXPECT_EQ(m_cache.find("free.com", at(kTtlFree)), std::nullopt);
    EXPECT_EQ(m_cache.size(), 1u);  // the expired entry went
    EXPECT_EQ(m_cache.find("registered.com", at(kTtlRegistered)), std::nullopt);
    EXPECT_EQ(m_cache.size(), 0u);
}

TEST_F(AnswerCacheTest, NeverKeepsUnknown) {
    m_cache.store("a.com", Verdict::Unknown, at(0s));
    EXPECT_EQ(m_cache.find("a.com", at(0s)), std::nullopt);
    EXPECT_EQ(m_cache.size(), 0u);
}

TEST_F(AnswerCacheTest, DropsTheLeastRecentlyUsed) {
    m_cache.store("a.com", Verdict::Registered, at(0s));
    m_cache.store("b.com", Verdict::Registered, at(1s));
    m_cache.store("c.com", Verdict::Free, at(2s));
    EXPECT_EQ(m_cache.find("a.com", at(3s)), Verdict::Registered);  // a is now the newest
    m_cache.store("d.com", Verdict::Free, at(4s));
    EXPECT_EQ(m_cache.size(), 3u);
    EXPECT_EQ(m_cache.find("b.com", at(5s)), std::nullopt);
    EXPECT_EQ(m_cache.find("a.com", at(5s)), Verdict::Registered);
    EXPECT_EQ(m_cache.find("c.com", at(5s)), Verdict::Free);
    EXPECT_EQ(m_cache.find("d.com", at(5s)), Verdict::Free);
}

TEST_F(AnswerCacheTest, StoringAgainReplacesTheAnswer) {
    m_cache.store("a.com", Verdict::Free, at(0s));
    m_cache.store("b.com", Verdict::Free, at(0s));
    m_cache.store("c.com", Verdict::Free, at(0s));
    m_cache.store("a.com", Verdict::Registered, at(30s));  // also makes a the newest
    EXPECT_EQ(m_cache.size(), 3u);
    m_cache.store("d.com", Verdict::Free, at(31s));
    EXPECT_EQ(m_cache.find("a.com", at(30s + kTtlFree)), Verdict::Registered);
    EXPECT_EQ(m_cache.find("b.com", at(31s)), std::nullopt);
}

TEST(AnswerCache, ZeroLimitsStoreNothing) {
    const auto now = AnswerCache::Clock::now();
    AnswerCache noEntries(0, 3600s, 3600s);
    noEntries.store("a.com", Verdict::Registered, now);
    EXPECT_EQ(noEntries.find("a.com", now), std::nullopt);
    EXPECT_EQ(noEntries.size(), 0u);

    AnswerCache noFree(10, 3600s, 0s);
    noFree.store("a.com", Verdict::Free, now);
    noFree.store("b.com", Verdict::Registered, now);
    EXPECT_EQ(noFree.find("a.com", now), std::nullopt);
    EXPECT_EQ(noFree.find("b.com", now), Verdict::Registered);

    AnswerCache forever(10, std::chrono::seconds::max(), -5s);
    forever.store("a.com", Verdict::Registered, now);
    forever.store("b.com", Verdict::Free, now);
    EXPECT_EQ(forever.find("a.com", now + 24h * 365), Verdict::Registered);
    EXPECT_EQ(forever.find("b.com", now), std::nullopt);
}

TEST(AnswerCache, ManyThreadsKeepItConsistent) {
    AnswerCache cache(64, 3600s, 3600s);
    const auto now = AnswerCache::Clock::now();
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                const std::string name = "n" + std::to_string((i * 7 + t) % 200) + ".com";
                // Even numbers are registered, odd ones free, whoever stored them.
                const Verdict verdict = name[1] % 2 == 0 ? Verdict::Registered : Verdict::Free;
                if (const auto found = cache.find(name, now); found && *found != verdict) {
                    ++wrong;
                }
                cache.store(name, verdict, now);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(cache.size(), 64u);
}

// --- Overrides ---------------------------------------------------------------------------

TEST(ParseOverrides, ReadsNamesAndVerdicts) {
    const struct {
        const char* what;
        std::string_view text;
        Overrides expected;
    } rows[] = {
        {"empty", "", {}},
        {"comments and blank lines", "# operator's list\n\n   \n\t# indented\n", {}},
        {"both words, any name form",
         "example.com registered\n中文.CN free\nXN--FIQ228C.com.cn registered",
         {{"example.com", Verdict::Registered},
          {"xn--fiq228c.cn", Verdict::Free},
          {"xn--fiq228c.com.cn", Verdict::Registered}}},
        {"blanks and CRLF", "  example.com \t  free  \r\n", {{"example.com", Verdict::Free}}},
        {"a later line wins", "A.com registered\na.COM free\n", {{"a.com", Verdict::Free}}},
    };
    for (const auto& row : rows) {
        std::string error;
        const auto overrides = parseOverrides(row.text, &error);
        ASSERT_TRUE(overrides) << row.what << ": " << error;
        EXPECT_EQ(*overrides, row.expected) << row.what;
    }
}

TEST(ParseOverrides, NamesTheBadLine) {
    const struct {
        std::string_view text;
        std::string_view error;
    } rows[] = {
        {"example.com\n", "line 1: expected 'name registered|free'"},
        {"ok.com free\n\nbad.com maybe\n", "line 3: expected 'name registered|free'"},
        {"a.com free extra\n", "line 1: expected 'name registered|free'"},
        {"a.com Registered\n", "line 1: expected 'name registered|free'"},
        {"# x\r\na_b.com free\r\n", "line 2: the name is not a valid domain name"},
        {"a..com free\n", "line 1: the name is not a valid domain name"},
    };
    for (const auto& row : rows) {
        std::string error;
        EXPECT_EQ(parseOverrides(row.text, &error), std::nullopt) << row.text;
        EXPECT_EQ(error, row.error) << row.text;
    }
}

}  // namespace
