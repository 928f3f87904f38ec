// registry/protocol: how RDAP answers and WHOIS replies read, with the details they hold.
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

#include "registry/protocol/details.h"
#include "registry/protocol/rdap.h"
#include "registry/protocol/whois.h"
#include "registry/text/timestamps.h"

namespace {

using namespace domainreg::registry;
using namespace std::chrono_literals;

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
    const Classification read = classifyRdap(row.status, row.body, "example.com");
    EXPECT_EQ(read.verdict, row.verdict);
    if (row.verdict != Verdict::Registered) {
        EXPECT_TRUE(read.details.empty());
    }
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
    {"ldhName repeated with an object", 200,
     R"({"objectClassName":"domain","ldhName":"example.com","ldhName":{"x":1}})", Verdict::Unknown},
    {"ldhName repeated with a number", 200,
     R"({"objectClassName":"domain","ldhName":"example.com","ldhName":7})", Verdict::Unknown},
    {"ldhName first an array, then the name", 200,
     R"({"objectClassName":"domain","ldhName":["x"],"ldhName":"example.com"})", Verdict::Unknown},
    {"objectClassName repeated with an array", 200,
     R"({"objectClassName":"domain","sldhName":"exa","sld[Name":"emple.com","sName":"domain",)"
     R"("ldhName":"example.com","objectClassName":["a"]})",
     Verdict::Unknown},
    {"objectClassName repeated with another string", 200,
     R"({"objectClassName":"domain","ldhName":"example.com","objectClassName":"entity"})",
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
        {"reserved", "the domain you want to register is reserved.\r\n", Verdict::Reserved},
        {"in the reserved list", "Sorry, The domain you requested is in the reserved list.\r\n",
         Verdict::Reserved},
        {"prohibited", "The domain you requested is prohibited.\r\n", Verdict::Reserved},
        {"reserved, shouted, inside a line", "NOTE: THE DOMAIN YOU REQUESTED IS PROHIBITED!\n",
         Verdict::Reserved},
        {"reserved and no record", "No matching record.\nThe domain you requested is prohibited.\n",
         Verdict::Unknown},
        {"reserved and registered",
         "Domain Name: example.cn\nThe domain you requested is prohibited.\n", Verdict::Unknown},
        {"a phrase cut across lines", "the domain you want to register\nis reserved.\n",
         Verdict::Unknown},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(classifyWhois(row.reply, "example.cn").verdict, row.verdict) << row.what;
    }
}

// Its registry's free reply names the domain and says "No Object Found": never registered.
TEST(ClassifyWhois, AFreeAiReplyIsFree) {
    const std::string reply =
        "Domain Name: x.ai\r\nDomain Status: No Object Found\r\n"
        ">>> Last update of WHOIS database: 2025-10-10T02:49:26Z <<<\r\n";
    EXPECT_EQ(classifyWhois(reply, "x.ai").verdict, Verdict::Free);
}

TEST(ClassifyWhois, ReadsAnIdnByEitherForm) {
    EXPECT_EQ(classifyWhois("Domain Name: xn--fiq228c.cn\n", "xn--fiq228c.cn").verdict,
              Verdict::Registered);
    EXPECT_EQ(classifyWhois("Domain Name: 中文.cn\n", "xn--fiq228c.cn").verdict,
              Verdict::Registered);
    EXPECT_EQ(classifyWhois("Domain Name: 中文.com.cn\n", "xn--fiq228c.cn").verdict,
              Verdict::Unknown);
}

// --- Details -----------------------------------------------------------------------------

// Details as the API shows them: dates in RFC 3339, empty for an absent one. The rows of a
// table name as many fields as they need.
struct ShownDetails {
    ShownDetails(std::vector<std::string> statuses_ = {}, std::string registered_ = {},
                 std::string expires_ = {}, std::string updated_ = {}, std::string deletion_ = {},
                 std::string registrar_ = {}, std::vector<std::string> nameservers_ = {})
        : statuses(std::move(statuses_)),
          registered(std::move(registered_)),
          expires(std::move(expires_)),
          updated(std::move(updated_)),
          deletion(std::move(deletion_)),
          registrar(std::move(registrar_)),
          nameservers(std::move(nameservers_)) {}

    std::vector<std::string> statuses;
    std::string registered;
    std::string expires;
    std::string updated;
    std::string deletion;
    std::string registrar;
    std::vector<std::string> nameservers;

    bool operator==(const ShownDetails&) const = default;
};

void PrintTo(const ShownDetails& details, std::ostream* out) {
    *out << "statuses " << testing::PrintToString(details.statuses) << ", registered '"
         << details.registered << "', expires '" << details.expires << "', updated '"
         << details.updated << "', deletion '" << details.deletion << "', registrar '"
         << details.registrar << "', nameservers " << testing::PrintToString(details.nameservers);
}

ShownDetails shown(const DomainDetails& details) {
    const auto date = [](const std::optional<std::int64_t>& seconds) {
        return seconds ? rfc3339(*seconds) : std::string();
    };
    return {details.statuses,        date(details.registeredAt), date(details.expiresAt),
            date(details.updatedAt), date(details.deletionAt),   details.registrar,
            details.nameservers};
}

struct DetailsCase {
    const char* what;
    std::string_view name;
    long status;  // RDAP only
    std::string reply;
    Verdict verdict;
    ShownDetails details;
};

void PrintTo(const DetailsCase& row, std::ostream* out) {
    *out << row.what;
}

// A jCard with the given properties after its version.
std::string vcard(std::string_view properties) {
    return R"(["vcard",[["version",{},"text","4.0"])" + std::string(properties.empty() ? "" : ",") +
           std::string(properties) + "]]";
}

std::string registrarEntity(std::string_view fn) {
    return R"({"objectClassName":"entity","handle":"292","roles":["registrar"],)"
           R"("publicIds":[{"type":"IANA Registrar ID","identifier":"292"}],"vcardArray":)" +
           vcard(R"(["fn",{},"text",")" + std::string(fn) + R"("])") + "}";
}

// A domain object shaped like the big registries' answers: upper-case names, a registrar with
// a nested abuse contact whose own "fn" is empty, notices, links, DNSSEC data and the
// database's own update event (which is not the domain's).
const std::string kVerisignLike = R"({
  "objectClassName": "domain",
  "handle": "2336799_DOMAIN_COM-VRSN",
  "ldhName": "EXAMPLE.COM",
  "links": [{"value": "https://rdap.verisign.com/com/v1/domain/EXAMPLE.COM", "rel": "self",
             "href": "https://rdap.verisign.com/com/v1/domain/EXAMPLE.COM",
             "type": "application/rdap+json"}],
  "status": ["client delete prohibited", "client transfer prohibited",
             "client update prohibited"],
  "entities": [{
    "objectClassName": "entity", "handle": "376", "roles": ["registrar"],
    "publicIds": [{"type": "IANA Registrar ID", "identifier": "376"}],
    "vcardArray": ["vcard", [["version", {}, "text", "4.0"],
                             ["fn", {}, "text", "RESERVED-Internet Assigned Numbers Authority"]]],
    "entities": [{
      "objectClassName": "entity", "roles": ["abuse"],
      "vcardArray": ["vcard", [["version", {}, "text", "4.0"], ["fn", {}, "text", ""],
                               ["tel", {"type": "voice"}, "uri", "tel:+1.3108239358"],
                               ["email", {}, "text", "abuse@example.net"]]]
    }]
  }],
  "events": [
    {"eventAction": "registration", "eventDate": "1995-08-14T04:00:00Z"},
    {"eventAction": "expiration", "eventDate": "2026-08-13T04:00:00Z"},
    {"eventAction": "last changed", "eventDate": "2025-08-14T07:01:39Z"},
    {"eventAction": "last update of RDAP database", "eventDate": "2026-12-15T09:30:11Z"}
  ],
  "secureDNS": {"delegationSigned": true,
                "dsData": [{"keyTag": 370, "algorithm": 13, "digestType": 2,
                            "digest": "BE74359954660069D5C63D200C39F5603827D7DD02B56F120EE9F3A86764247C"}]},
  "nameservers": [{"objectClassName": "nameserver", "ldhName": "A.IANA-SERVERS.NET"},
                  {"objectClassName": "nameserver", "ldhName": "B.IANA-SERVERS.NET"}],
  "rdapConformance": ["rdap_level_0", "icann_rdap_technical_implementation_guide_1",
                      "icann_rdap_response_profile_1"],
  "notices": [{"title": "Terms of Use", "description": ["Service subject to Terms of Use."],
               "links": [{"href": "https://www.verisign.com/rdap-terms", "type": "text/html"}]}]
})";

// Events out of order with offsets and fractions, a registrar nested inside another entity,
// structured vCard values, statuses of a name on its way out, names with the root's dot.
const std::string kLapsing = R"({
  "rdapConformance": ["rdap_level_0"],
  "objectClassName": "domain",
  "ldhName": "lapsing.org",
  "nameservers": [{"objectClassName": "nameserver", "ldhName": "NS1.Example-DNS.org."},
                  {"objectClassName": "nameserver", "ldhName": "ns2.example-dns.org",
                   "ipAddresses": {"v4": ["192.0.2.1"]}}],
  "events": [
    {"eventAction": "deletion", "eventDate": "2026-12-20T01:30:00+05:30"},
    {"eventAction": "last changed", "eventDate": "2026-11-15T18:00:00.123-05:00"},
    {"eventAction": "transfer", "eventDate": "2019-01-01T00:00:00Z"},
    {"eventAction": "registration", "eventActor": "foo", "eventDate": "2004-02-29T23:00:00-01:00"},
    {"eventAction": "expiration", "eventDate": "2026-10-31T00:00:00.000Z"}
  ],
  "status": ["Redemption Period", "pending delete", "serverHold", "pending delete"],
  "entities": [{
    "objectClassName": "entity", "roles": ["registrant"],
    "vcardArray": ["vcard", [["version", {}, "text", "4.0"], ["fn", {}, "text", "Someone"],
                             ["adr", {}, "text", ["", "", "1 Main St", "Town", "", "", "XX"]]]],
    "entities": [{
      "objectClassName": "entity", "roles": ["reseller", "registrar"],
      "vcardArray": ["vcard", [["version", {}, "text", "4.0"],
                               ["org", {}, "text", ["Registrar Group"]],
                               ["fn", {"language": "en"}, "text", "  Example Registrar, Inc. "]]]
    }]
  }]
})";

const std::string kMinimalDomain = R"("objectClassName":"domain","ldhName":"example.com")";

std::string domainWith(std::string_view members) {
    return "{" + kMinimalDomain + "," + std::string(members) + "}";
}

std::string repeated(int count, const std::function<std::string(int)>& item) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += (i == 0 ? "" : ",") + item(i);
    }
    return out;
}

const DetailsCase kRdapDetails[] = {
    {"a registry's full answer",
     "example.com",
     200,
     kVerisignLike,
     Verdict::Registered,
     {{"client delete prohibited", "client transfer prohibited", "client update prohibited"},
      "1995-08-14T04:00:00Z",
      "2026-08-13T04:00:00Z",
      "2025-08-14T07:01:39Z",
      "",
      "RESERVED-Internet Assigned Numbers Authority",
      {"a.iana-servers.net", "b.iana-servers.net"}}},
    {"offsets, order, nesting",
     "lapsing.org",
     200,
     kLapsing,
     Verdict::Registered,
     {{"redemption period", "pending delete", "server hold"},
      "2004-03-01T00:00:00Z",
      "2026-10-31T00:00:00Z",
      "2026-11-15T23:00:00Z",
      "2026-12-19T20:00:00Z",
      "Example Registrar, Inc.",
      {"ns1.example-dns.org", "ns2.example-dns.org"}}},
    {"an IDN",
     "xn--fiq228c.com",
     200,
     R"({"objectClassName":"domain","ldhName":"XN--FIQ228C.COM","unicodeName":"中文.com",)"
     R"("status":["active"],"entities":[)" +
         registrarEntity("阿里云计算有限公司") + "]}",
     Verdict::Registered,
     {{"active"}, "", "", "", "", "阿里云计算有限公司", {}}},
    {"no details at all", "example.com", 200, "{" + kMinimalDomain + "}", Verdict::Registered, {}},
    {"only the database's update",
     "example.com",
     200,
     domainWith(R"("events":[{"eventAction":"last update of RDAP database",)"
                R"("eventDate":"2026-12-15T09:30:11Z"}])"),
     Verdict::Registered,
     {}},
    {"a registrar without fn, an abuse contact with one",
     "example.com",
     200,
     domainWith(R"("entities":[{"roles":["registrar"],"vcardArray":)" + vcard("") +
                R"(,"entities":[{"roles":["abuse"],"vcardArray":)" +
                vcard(R"(["fn",{},"text","Abuse Desk"])") + "}]}]"),
     Verdict::Registered,
     {}},
    {"not found, empty body", "example.com", 404, "", Verdict::Free, {}},
    {"not found, an error object",
     "example.com",
     404,
     R"({"errorCode":404,"title":"Not Found","description":["The object does not exist."],)"
     R"("rdapConformance":["rdap_level_0"],"notices":[{"title":"Terms"}]})",
     Verdict::Free,
     {}},
    {"details of an answer for another name",
     "example.com",
     200,
     R"({"objectClassName":"domain","ldhName":"example.net","status":["active"]})",
     Verdict::Unknown,
     {}},
    // Bounds: what lies beyond them is left out, the rest kept.
    {"more statuses than kept",
     "example.com",
     200,
     domainWith(R"("status":[)" +
                repeated(20, [](int i) { return "\"s" + std::to_string(i) + "\""; }) + "]"),
     Verdict::Registered,
     {{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13",
       "s14", "s15"}}},
    {"more name servers than kept",
     "example.com",
     200,
     domainWith(R"("nameservers":[)" +
                repeated(20,
                         [](int i) {
                             return R"({"ldhName":"ns)" + std::to_string(i) + R"(.example.net"})";
                         }) +
                "]"),
     Verdict::Registered,
     {{},
      "",
      "",
      "",
      "",
      "",
      [] {
          std::vector<std::string> names;
          for (int i = 0; i < 16; ++i) {
              names.push_back("ns" + std::to_string(i) + ".example.net");
          }
          return names;
      }()}},
    {"an over-long status and registrar",
     "example.com",
     200,
     domainWith(R"("status":[")" + std::string(256, 'x') + R"(","active"],"entities":[)" +
                registrarEntity(std::string(256, 'r')) + "]"),
     Verdict::Registered,
     {{"active"}}},
    {"events past the bound",
     "example.com",
     200,
     domainWith(
         R"("events":[)" +
         repeated(
             32, [](int) { return std::string(R"({"eventAction":"transfer","eventDate":"x"})"); }) +
         R"(,{"eventAction":"expiration","eventDate":"2030-01-01T00:00:00Z"}])"),
     Verdict::Registered,
     {}},
    {"a registrar nested past the bound",
     "example.com",
     200,
     domainWith(R"("entities":[{"entities":[{"entities":[{"entities":[{"entities":[)" +
                registrarEntity("Deep") + "]}]}]}]}]"),
     Verdict::Registered,
     {}},
    {"a registrar nested at the bound",
     "example.com",
     200,
     domainWith(R"("entities":[{"entities":[{"entities":[{"entities":[)" + registrarEntity("Deep") +
                "]}]}]}]"),
     Verdict::Registered,
     {{}, "", "", "", "", "Deep", {}}},
    // Malformed details: the verdict stays, every detail goes.
    {"status not an array",
     "example.com",
     200,
     domainWith(R"("status":"active","nameservers":[{"ldhName":"ns.example.net"}])"),
     Verdict::Registered,
     {}},
    {"a status not a string",
     "example.com",
     200,
     domainWith(R"("status":["active",1])"),
     Verdict::Registered,
     {}},
    {"status given twice",
     "example.com",
     200,
     domainWith(R"("status":["active"],"status":["active"])"),
     Verdict::Registered,
     {}},
    {"a date that cannot be read",
     "example.com",
     200,
     domainWith(R"("status":["active"],"events":[{"eventAction":"expiration",)"
                R"("eventDate":"2026-02-30T00:00:00Z"}])"),
     Verdict::Registered,
     {}},
    {"a date without its offset",
     "example.com",
     200,
     domainWith(R"("status":["active"],"events":[{"eventAction":"registration",)"
                R"("eventDate":"2026-01-01T00:00:00"}])"),
     Verdict::Registered,
     {}},
    {"an event without a date",
     "example.com",
     200,
     domainWith(R"("status":["active"],"events":[{"eventAction":"expiration"}])"),
     Verdict::Registered,
     {}},
    {"two different expirations",
     "example.com",
     200,
     domainWith(R"("events":[{"eventAction":"expiration","eventDate":"2026-01-01T00:00:00Z"},)"
                R"({"eventAction":"expiration","eventDate":"2027-01-01T00:00:00Z"}])"),
     Verdict::Registered,
     {}},
    {"two registrars",
     "example.com",
     200,
     domainWith(R"("entities":[)" + registrarEntity("One") + "," + registrarEntity("Two") + "]"),
     Verdict::Registered,
     {}},
    {"a registrar's fn a number",
     "example.com",
     200,
     domainWith(R"("entities":[{"roles":["registrar"],"vcardArray":)" +
                vcard(R"(["fn",{},"text",5])") + "}]"),
     Verdict::Registered,
     {}},
    {"a vCard that is not one",
     "example.com",
     200,
     domainWith(R"("entities":[{"roles":["registrar"],"vcardArray":["card",[]]}])"),
     Verdict::Registered,
     {}},
    {"a control character in a registrar",
     "example.com",
     200,
     domainWith(R"("entities":[)" + registrarEntity("A\\u0000B") + "]"),
     Verdict::Registered,
     {}},
    {"a name server that is not a host name",
     "example.com",
     200,
     domainWith(R"("status":["active"],"nameservers":[{"ldhName":"ns 1.example.net"}])"),
     Verdict::Registered,
     {}},
    {"entities an object",
     "example.com",
     200,
     domainWith(R"("entities":{"roles":[]})"),
     Verdict::Registered,
     {}},
};

class RdapDetails : public testing::TestWithParam<DetailsCase> {};

TEST_P(RdapDetails, AreReadWithTheVerdict) {
    const DetailsCase& row = GetParam();
    const Classification read = classifyRdap(row.status, row.reply, row.name);
    EXPECT_EQ(read.verdict, row.verdict);
    EXPECT_EQ(shown(read.details), row.details);
}

INSTANTIATE_TEST_SUITE_P(Answers, RdapDetails, testing::ValuesIn(kRdapDetails));

const std::string kCnnicRegistered =
    "Domain Name: example.cn\r\n"
    "ROID: 20030311s10001s00033735-cn\r\n"
    "Domain Status: clientDeleteProhibited\r\n"
    "Domain Status: clientUpdateProhibited\r\n"
    "Domain Status: clientTransferProhibited\r\n"
    "Registrant: 北京示例科技有限公司\r\n"
    "Registrant Contact Email: dns-admin@example.cn\r\n"
    "Sponsoring Registrar: 阿里云计算有限公司（万网）\r\n"
    "Name Server: NS1.EXAMPLE-DNS.CN\r\n"
    "Name Server: ns2.example-dns.cn.\r\n"
    "Registration Time: 2003-03-17 12:20:05\r\n"
    "Expiration Time: 2027-03-17 12:48:36\r\n"
    "DNSSEC: unsigned\r\n";

const DetailsCase kWhoisDetails[] = {
    {"registered",
     "example.cn",
     0,
     kCnnicRegistered,
     Verdict::Registered,
     {{"client delete prohibited", "client update prohibited", "client transfer prohibited"},
      "2003-03-17T04:20:05Z",
      "2027-03-17T04:48:36Z",
      "",
      "",
      "阿里云计算有限公司（万网）",
      {"ns1.example-dns.cn", "ns2.example-dns.cn"}}},
    {"an IDN",
     "xn--fiq228c.cn",
     0,
     "Domain Name: 中文.cn\nDomain Status: ok\nSponsoring Registrar: 北京新网数码信息技术有限公司\n"
     "Registration Time: 2020-01-01 07:59:59\n",
     Verdict::Registered,
     {{"active"}, "2019-12-31T23:59:59Z", "", "", "", "北京新网数码信息技术有限公司", {}}},
    {"a name on its way out",
     "example.cn",
     0,
     "Domain Name: example.cn\nDomain Status: serverHold\nDomain Status: redemptionPeriod\n"
     "Domain Status: pendingDelete\nDomain Status: somethingNew\n"
     "Domain Status: clientHold https://icann.org/epp#clientHold\n",
     Verdict::Registered,
     {{"server hold", "redemption period", "pending delete", "client hold"}}},
    {"free", "example.cn", 0, "No matching record.\r\n", Verdict::Free, {}},
    {"reserved",
     "example.cn",
     0,
     "the domain you want to register is reserved.\r\n",
     Verdict::Reserved,
     {}},
    {"in the reserved list",
     "example.cn",
     0,
     "Sorry, The domain you requested is in the reserved list.\r\n",
     Verdict::Reserved,
     {}},
    {"prohibited",
     "example.cn",
     0,
     "The domain you requested is prohibited.\r\n",
     Verdict::Reserved,
     {}},
    {"rate limited", "example.cn", 0, "Queried interval is too short.\r\n", Verdict::Unknown, {}},
    {"empty values",
     "example.cn",
     0,
     "Domain Name: example.cn\nSponsoring Registrar:\nRegistration Time: \nName Server:\n",
     Verdict::Registered,
     {}},
    // Malformed details: the verdict stays, every detail goes.
    {"a date that cannot be read",
     "example.cn",
     0,
     "Domain Name: example.cn\nDomain Status: ok\nExpiration Time: 2027-02-30 00:00:00\n",
     Verdict::Registered,
     {}},
    {"a date with a zone",
     "example.cn",
     0,
     "Domain Name: example.cn\nDomain Status: ok\nExpiration Time: 2027-01-30T00:00:00Z\n",
     Verdict::Registered,
     {}},
    {"two registrars",
     "example.cn",
     0,
     "Domain Name: example.cn\nSponsoring Registrar: One\nSponsoring Registrar: Two\n",
     Verdict::Registered,
     {}},
    {"a name server with an empty label",
     "example.cn",
     0,
     "Domain Name: example.cn\nDomain Status: ok\nName Server: ns1.example-dns..\n",
     Verdict::Registered,
     {}},
    {"a registrar that is not UTF-8",
     "example.cn",
     0,
     "Domain Name: example.cn\nDomain Status: ok\nSponsoring Registrar: \xB1\xB1\xBE\xA9\n",
     Verdict::Registered,
     {}},
};

class WhoisDetails : public testing::TestWithParam<DetailsCase> {};

TEST_P(WhoisDetails, AreReadWithTheVerdict) {
    const DetailsCase& row = GetParam();
    const Classification read = classifyWhois(row.reply, row.name);
    EXPECT_EQ(read.verdict, row.verdict);
    EXPECT_EQ(shown(read.details), row.details);
}

INSTANTIATE_TEST_SUITE_P(Replies, WhoisDetails, testing::ValuesIn(kWhoisDetails));

TEST(RdapStatusForEpp, MapsEveryEppValueAndNothingElse) {
    EXPECT_EQ(rdapStatusForEpp("clientTransferProhibited"), "client transfer prohibited");
    EXPECT_EQ(rdapStatusForEpp("OK"), "active");
    EXPECT_EQ(rdapStatusForEpp("linked"), "associated");
    EXPECT_EQ(rdapStatusForEpp("autoRenewPeriod"), "auto renew period");
    EXPECT_EQ(rdapStatusForEpp("active"), std::nullopt);
    EXPECT_EQ(rdapStatusForEpp(""), std::nullopt);
}

// .fr's registry (2024): two entities with the registrar role, one also the sponsor. The
// sponsor is the registrar; the dates and statuses stay whatever the entities say.
TEST(ClassifyRdap, TwoRegistrarEntitiesKeepTheOtherDetails) {
    const auto entity = [](std::string_view roles, std::string_view fn) {
        return R"({"objectClassName":"entity","roles":[)" + std::string(roles) +
               R"(],"vcardArray":)" + vcard(R"(["fn",{},"text",")" + std::string(fn) + R"("])") +
               "}";
    };
    const std::string events =
        R"("status":["active"],"events":[)"
        R"({"eventAction":"registration","eventDate":"2000-07-26T22:00:00Z"},)"
        R"({"eventAction":"expiration","eventDate":"2026-12-30T17:16:48Z"}],)";
    const struct {
        const char* what;
        std::string entities;
        const char* registrar;
    } rows[] = {
        {"one of them the sponsor",
         entity(R"("registrar")", "OVH") + "," +
             entity(R"("registrar","sponsor")", "MARKMONITOR Inc."),
         "MARKMONITOR Inc."},
        {"both named alike",
         entity(R"("registrar")", "OVH") + "," + entity(R"("registrar")", "OVH"), "OVH"},
        {"nothing decides", entity(R"("registrar")", "One") + "," + entity(R"("registrar")", "Two"),
         ""},
        {"two sponsors",
         entity(R"("registrar","sponsor")", "One") + "," +
             entity(R"("sponsor","registrar")", "Two"),
         ""},
    };
    for (const auto& row : rows) {
        const std::string body = R"({"objectClassName":"domain","ldhName":"google.fr",)" + events +
                                 R"("entities":[)" + row.entities + "]}";
        const Classification read = classifyRdap(200, body, "google.fr");
        EXPECT_EQ(read.verdict, Verdict::Registered) << row.what;
        EXPECT_EQ(shown(read.details), ShownDetails({"active"}, "2000-07-26T22:00:00Z",
                                                    "2026-12-30T17:16:48Z", "", "", row.registrar))
            << row.what;
    }
}

// Registry text that could hide or reorder what a reader sees: C0 and C1 controls make the
// details malformed; bidirectional controls, separators and zero-width characters are removed.
TEST(DetailsCollector, ServesNoHiddenOrReorderingText) {
    const struct {
        const char* what;
        std::string registrar;
        const char* kept;  // null: every detail dropped
    } rows[] = {
        {"plain", "Example Registrar", "Example Registrar"},
        {"a C0 control", "Example\x1B[31mRegistrar", nullptr},
        {"a C1 control (U+009B)",
         "Example\xC2\x9B"
         "31mRegistrar",
         nullptr},
        {"DEL", "Example\x7FRegistrar", nullptr},
        {"right-to-left override", "Example \xE2\x80\xAEratsigeR", "Example ratsigeR"},
        {"left-to-right and right-to-left marks",
         "\xE2\x80\x8E"
         "Example\xE2\x80\x8F",
         "Example"},
        {"isolates",
         "\xE2\x81\xA6"
         "Example\xE2\x81\xA9",
         "Example"},
        {"line separator", "Example\xE2\x80\xA8Registrar", "ExampleRegistrar"},
        {"paragraph separator", "Example\xE2\x80\xA9", "Example"},
        {"zero-width space and joiner",
         "Ex\xE2\x80\x8B"
         "am\xE2\x80\x8Dple",
         "Example"},
        {"word joiner", "Exam\xE2\x81\xA0ple", "Example"},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "Example",
         "Example"},
        {"nothing left", "\xE2\x80\x8B\xE2\x80\xAE", ""},
        {"Chinese kept", "\xE9\x98\xBF\xE9\x87\x8C\xE4\xBA\x91",
         "\xE9\x98\xBF\xE9\x87\x8C\xE4\xBA\x91"},
    };
    for (const auto& row : rows) {
        DetailsCollector details;
        details.addNameserver("ns1.example");
        details.setRegistrar(row.registrar);
        const DomainDetails taken = details.take();
        if (!row.kept) {
            EXPECT_TRUE(taken.empty()) << row.what;
            continue;
        }
        EXPECT_EQ(taken.registrar, row.kept) << row.what;
        EXPECT_EQ(taken.nameservers, std::vector<std::string>{"ns1.example"}) << row.what;
    }
}

// A name server is a host name as the reply writes it: an invisible character in it is not
// taken out (which would join its two sides into a name the reply never held).
TEST(DetailsCollector, ANameServerWithAnInvisibleCharacterIsNoHostName) {
    for (const char* written : {"ns1.exa\xEF\xBB\xBFmple.cn",
                                "ns1.\xE2\x80\x8B"
                                "example.cn",
                                "ns1.example.cn\xE2\x80\x8E"}) {
        DetailsCollector details;
        details.addNameserver(written);
        EXPECT_TRUE(details.malformed()) << written;
        EXPECT_TRUE(details.take().nameservers.empty()) << written;
    }
    DetailsCollector plain;
    plain.addNameserver("NS1.Example.CN.");
    EXPECT_EQ(plain.take().nameservers, std::vector<std::string>{"ns1.example.cn"});
}

}  // namespace
