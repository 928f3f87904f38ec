// The registry library's pure parts: names, the readers of registry answers, routes, the
// answer cache and the overrides file.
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

#include "registry/answers/cache.h"
#include "registry/answers/overrides.h"
#include "registry/protocol/rdap.h"
#include "registry/protocol/whois.h"
#include "registry/routing/routes.h"
#include "registry/routing/suffixdirectory.h"
#include "registry/text/names.h"
#include "registry/text/timestamps.h"

namespace {

using namespace domainreg::registry;
using namespace std::chrono_literals;

// `count` distinct CJK ideographs, spread out so that Punycode cannot pack them tightly.
std::string ideographs(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        // Steps of 97 from U+4E00: for 40 characters the last is 0x4E00 + 39 * 97 = 0x5CC7. The
        // encoding below is the three-byte form, valid here while the value stays below the
        // surrogates at 0xD800, which holds for counts up to 365.
        const unsigned codePoint = 0x4E00 + i * 97;
        // The top 4 bits, the middle 6 and the low 6 go into three UTF-8 bytes. U+4E00 gives E4,
        // B8, 80.
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
}

// --- GBK ---------------------------------------------------------------------------------

struct GbkCase {
    const char* what;
    // A std::string and not a C string, because one row holds a NUL byte and must keep its full
    // length of 3.
    std::string gbk;
    std::string utf8;
};

// Rows are converted in both directions, so a row must survive the round trip unchanged.
// Full-width letters stay full-width here; folding them to ASCII belongs to makeDomainName. The
// thread test below also draws on this table.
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
    // A lead byte with nothing after it, alone and behind valid text; a byte that cannot lead; and
    // two pairs whose second byte, 0x20 or 0x7F, cannot follow a lead byte. One bad byte refuses
    // the whole string, so no partly converted text comes back.
    const std::string badGbk[] = {"\xD6", "ab\xD6", "\xFF", "\xD6\x20", "\x81\x7F"};
    for (const std::string& bytes : badGbk) {
        // PrintToString escapes bytes that would otherwise garble the failure message.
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
    // The threads count their mismatches here and the test makes one check at the end. The counter
    // is atomic because four threads may add to it at once.
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                // The offset by `t` sets the threads on different rows in the same round, so a
                // result leaking from one thread to another would differ from the expected text.
                const GbkCase& row = kGbkPairs[(i + t) % std::size(kGbkPairs)];
                // The lone lead byte is converted in each round to leave an unfinished character
                // behind. If conversion state outlived a call, the next conversion would start in
                // the middle of a character and count as wrong.
                if (gbkToUtf8(row.gbk) != row.utf8 || utf8ToGbk(row.utf8) != row.gbk ||
                    gbkToUtf8("\xD6") != std::nullopt) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        // Joining comes first for two reasons: the counter is final only then, and destroying a
        // std::thread that is still joinable ends the program.
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

// --- Names -------------------------------------------------------------------------------

struct NameCase {
    const char* what;
    std::string label;
    // The views in a row point into string literals, which live as long as the program; a view of
    // a temporary string would dangle by the time the test runs.
    std::string_view suffix;
    NameError error;
    std::string_view name;  // when error is None
    std::string_view unicodeName;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase. Without it a failing parameter would be printed as raw object bytes instead of the
// row's description.
void PrintTo(const NameCase& row, std::ostream* out) {
    *out << row.what;
}

// Holds no state of its own; it ties the row type to TEST_P, and the rows arrive from kNameCases
// through the instantiation below the table.
class MakeDomainName : public testing::TestWithParam<NameCase> {};

TEST_P(MakeDomainName, ConvertsOrRefuses) {
    const NameCase& row = GetParam();
    const NameResult result = makeDomainName(row.label, row.suffix);
    EXPECT_EQ(result.error, row.error);
    // For a refused label just the error is compared; the test asks nothing of `domain` then.
    if (row.error == NameError::None) {
        EXPECT_EQ(result.domain.name, row.name);
        EXPECT_EQ(result.domain.unicodeName, row.unicodeName);
        // The A-label is the part of the full name before its first dot: "xn--fiq228c" from
        // "xn--fiq228c.com.cn", however many labels the suffix has.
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
    {"hyphens in the third and fourth place", "ab--cd", "com", NameError::Hyphens34, {}, {}},
    {"a broken A-label", "xn--abc", "com", NameError::BadALabel, {}, {}},
    {"an A-label whose U-label IDNA refuses",
     "xn--OOEOOO-OOEO",
     "com",
     NameError::BadALabel,
     {},
     {}},
    {"a disallowed character", "⒈", "com", NameError::NotLdh, {}, {}},
    {"right-to-left digits", "١٢", "com", NameError::NotLdh, {}, {}},
    {"not UTF-8", "a\xFF", "com", NameError::NotLdh, {}, {}},
    {"nul inside", std::string("a\0b", 3), "com", NameError::NotLdh, {}, {}},
    {"64 octets", std::string(64, 'a'), "com", NameError::TooLong, {}, {}},
    {"a long chinese label", ideographs(40), "cn", NameError::TooLong, {}, {}},
    {"a huge label", std::string(100000, 'a'), "com", NameError::TooLong, {}, {}},
};

// Stands below the table so that the strings in kNameCases are already constructed when ValuesIn
// copies them during static initialisation.
INSTANTIATE_TEST_SUITE_P(Labels, MakeDomainName, testing::ValuesIn(kNameCases));

TEST(NormalizeName, GivesTheFormMakeDomainNameGives) {
    // One final dot, the root's, is dropped, so "Example.COM." is accepted; a second one is an
    // empty label and refuses the name. The ideographic and full-width stops separate labels here,
    // whereas makeDomainName refuses them because it takes a single label.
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
    // Ties the two functions together: a name read from text and one built from label and suffix
    // must be the same string, or a lookup by one would miss what was stored under the other.
    EXPECT_EQ(normalizeName("中文.cn"), makeDomainName("中文", "cn").domain.name);
    // 4 labels of 63 octets and their dots: 255 octets, over the 253 a name may have.
    std::string tooLong;
    // Each label has exactly the permitted 63 octets, so only the length of the whole name can be
    // the cause of the refusal.
    for (int i = 0; i < 4; ++i) {
        tooLong += std::string(63, 'a' + i) + ".";
    }
    // Takes off the dot after the fourth label, leaving 4 * 63 + 3 = 255 octets.
    tooLong.pop_back();
    EXPECT_EQ(normalizeName(tooLong), std::nullopt);
}

// --- RDAP --------------------------------------------------------------------------------

struct RdapCase {
    const char* what;
    // The HTTP status. It is weighed before the body: 404 means Free whatever the body holds, and
    // the other statuses tried besides 200 give Unknown even with a perfect domain object.
    long status;
    // Owned text, since several rows are put together at start-up from other strings, some of them
    // a megabyte or 100000 brackets long.
    std::string body;
    Verdict verdict;
};

void PrintTo(const RdapCase& row, std::ostream* out) {
    *out << row.what;
}

// A fixture without state. Its name is also the test suite's, which is why the function under
// test, classifyRdap, differs from it in the first letter.
class ClassifyRdap : public testing::TestWithParam<RdapCase> {};

TEST_P(ClassifyRdap, ReadsTheAnswer) {
    const RdapCase& row = GetParam();
    // The name asked for is the same in this table, so a row that is to be Registered has to carry
    // example.com, in whatever letter case.
    const Classification read = classifyRdap(row.status, row.body, "example.com");
    EXPECT_EQ(read.verdict, row.verdict);
    // Details may accompany a Registered verdict alone. An answer about another name must not leak
    // its data through a verdict of Unknown.
    if (row.verdict != Verdict::Registered) {
        EXPECT_TRUE(read.details.empty());
    }
}

// The smallest body that reads as Registered. Rows wrap it in an array, cut its last brace or
// append a second object, so the one change made is what turns the verdict.
const std::string kDomainObject = R"({"objectClassName":"domain","ldhName":"example.com"})";

// Wraps `inner` in `depth` arrays: nested(2, "1") is "[[1]]". With an empty `inner` the innermost
// array is empty, which is still valid JSON.
std::string nested(int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Registered needs status 200 and one complete JSON object whose own members give the class
// "domain" and the name asked for. The same member inside a nested object does not count. A
// repeated member is accepted with an equal value, but a different value or type makes the answer
// Unknown, whichever comes first. Sixty nested arrays are accepted and a hundred are not; the rows
// with 100000 must be refused without exhausting the stack.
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
    // The free phrase and the domain line are matched as whole lines, so "Remark: No matching
    // record. Try later" proves nothing. The reserved phrases count inside a line and in any
    // letter case, but not across a line break. Signs of two different verdicts in one reply
    // cancel out to Unknown, as does a control byte anywhere, even after a matching line.
    const struct {
        const char* what;
        // The NUL row passes its length, 21: nineteen characters of the phrase, the line feed and
        // the NUL. From the literal alone the string would end before the NUL, and the row would
        // be Free.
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
        // Compares the verdict alone; what is read from a registered reply is covered by the
        // WhoisDetails table.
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
    // The name asked for is given as an A-label in the three calls, while the reply may use either
    // form, so the reader has to bring both to one form before comparing. The last call shows that
    // the suffix counts too: the same label under com.cn is another name.
    EXPECT_EQ(classifyWhois("Domain Name: xn--fiq228c.cn\n", "xn--fiq228c.cn").verdict,
              Verdict::Registered);
    EXPECT_EQ(classifyWhois("Domain Name: 中文.cn\n", "xn--fiq228c.cn").verdict,
              Verdict::Registered);
    EXPECT_EQ(classifyWhois("Domain Name: 中文.com.cn\n", "xn--fiq228c.cn").verdict,
              Verdict::Unknown);
}

// --- Timestamps --------------------------------------------------------------------------

TEST(Timestamps, FormatAndReadRfc3339) {
    // Seconds since 1970 in UTC. The rows cover the epoch, the second before it, where division
    // must round down and not towards zero, the leap day of 2000, and both ends of the supported
    // range.
    const struct {
        std::int64_t seconds;
        std::string_view text;
    } rows[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {kEarliestTimestamp, "0001-01-01T00:00:00Z"},
        {kLatestTimestamp, "9999-12-31T23:59:59Z"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rfc3339(row.seconds), row.text) << row.seconds;
        // The text is read back to the same number, so the formatter and the parser check each
        // other over the whole range.
        EXPECT_EQ(parseRfc3339(row.text), row.seconds) << row.text;
    }
    // One second outside either end gives an empty string: years 0 and 10000 do not fit the
    // format's four digits.
    EXPECT_EQ(rfc3339(kEarliestTimestamp - 1), "");
    EXPECT_EQ(rfc3339(kLatestTimestamp + 1), "");
}

TEST(Timestamps, ReadOffsetsAndRefuseWhatIsNotRfc3339) {
    // The offset is subtracted to reach UTC: 01:30 at +05:30 on 1 March 2021 is 20:00 on 28
    // February. Fractions are cut off, not rounded, and second 60 counts as the start of the next
    // minute. The date in year 1 with +00:01 is well formed, but falls a minute before
    // kEarliestTimestamp and is refused.
    const struct {
        std::string_view text;
        std::optional<std::string_view> utc;
    } rows[] = {
        {"2024-08-14T07:01:38+02:00", "2024-08-14T05:01:38Z"},
        {"2020-12-31T20:00:00-05:00", "2021-01-01T01:00:00Z"},
        {"2021-03-01T01:30:00+05:30", "2021-02-28T20:00:00Z"},
        {"2014-04-29T14:08:54.068772Z", "2014-04-29T14:08:54Z"},
        {"2014-04-29t14:08:54z", "2014-04-29T14:08:54Z"},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
        {"2024-08-14T07:01:38", std::nullopt},
        {"2024-08-14 07:01:38Z", std::nullopt},
        {"2024-08-14", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2024-01-01T00:00:00+0200", std::nullopt},
        {"2024-01-01T00:00:00+24:00", std::nullopt},
        {"2024-01-01T00:00:00Z ", std::nullopt},
        {"0001-01-01T00:00:00+00:01", std::nullopt},
        {"+2024-01-01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto seconds = parseRfc3339(row.text);
        // The result is formatted again before comparing, so a failure shows two dates instead of
        // two second counts.
        EXPECT_EQ(seconds ? std::optional(rfc3339(*seconds)) : std::nullopt, row.utc) << row.text;
    }
    // Local time has no zone in its text, so the caller supplies the offset in seconds. 07:59:59
    // at eight hours ahead is 23:59:59 UTC on the day before, here also in the year before.
    EXPECT_EQ(parseLocalDateTime("2020-01-01 07:59:59", 8 * 3600),
              parseRfc3339("2019-12-31T23:59:59Z"));
    // The local form takes exactly a blank between date and time and nothing after it. A T or an
    // explicit offset is refused, so a time that names its own zone is not shifted a second time.
    EXPECT_EQ(parseLocalDateTime("2020-01-01T07:59:59", 8 * 3600), std::nullopt);
    EXPECT_EQ(parseLocalDateTime("2020-01-01 07:59:59+08:00", 8 * 3600), std::nullopt);
}

// --- Details -----------------------------------------------------------------------------

// Details as the API shows them: dates in RFC 3339, empty for an absent one. The rows of a
// table name as many fields as they need.
struct ShownDetails {
    // The order of the parameters is the order of the values in the table rows. Four dates and the
    // registrar share one type, so a value in the wrong place compiles and shows up just as a
    // failed comparison.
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

    // Compares member by member, and the vectors element by element, so the order of statuses and
    // name servers must match as well as their content.
    bool operator==(const ShownDetails&) const = default;
};

// Names each field in the message; five of them are strings, and without labels it would be hard
// to see which one differs.
void PrintTo(const ShownDetails& details, std::ostream* out) {
    *out << "statuses " << testing::PrintToString(details.statuses) << ", registered '"
         << details.registered << "', expires '" << details.expires << "', updated '"
         << details.updated << "', deletion '" << details.deletion << "', registrar '"
         << details.registrar << "', nameservers " << testing::PrintToString(details.nameservers);
}

ShownDetails shown(const DomainDetails& details) {
    // An absent date becomes empty text. A number outside the range rfc3339 supports also comes
    // out empty, so the two cases look alike in a ShownDetails.
    const auto date = [](const std::optional<std::int64_t>& seconds) {
        return seconds ? rfc3339(*seconds) : std::string();
    };
    // Must follow the constructor's parameter order: registered, expires, updated, deletion.
    // Swapping two dates would still compile.
    return {details.statuses,        date(details.registeredAt), date(details.expiresAt),
            date(details.updatedAt), date(details.deletionAt),   details.registrar,
            details.nameservers};
}

struct DetailsCase {
    const char* what;
    // The name asked for, in its A-label form; rows for an IDN may have it in Chinese characters
    // in the reply.
    std::string_view name;
    long status;  // RDAP only
    // The RDAP body or the WHOIS text, depending on which of the two tables the row belongs to.
    std::string reply;
    Verdict verdict;
    ShownDetails details;
};

// An overload per row type is needed, since the case structs are unrelated; this one serves the
// RDAP and the WHOIS table.
void PrintTo(const DetailsCase& row, std::ostream* out) {
    *out << row.what;
}

// A jCard with the given properties after its version.
std::string vcard(std::string_view properties) {
    // The comma is written only when properties follow. vcard("") gives a card with the version
    // alone, and a comma there would make the whole body invalid JSON, turning the expected
    // Registered into Unknown.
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

// Two members without the braces, so that further members can be added behind them. The name is
// fixed, and a row using it must ask for example.com.
const std::string kMinimalDomain = R"("objectClassName":"domain","ldhName":"example.com")";

// The comma is written unconditionally, so `members` must not be empty; the row without details
// puts its braces around kMinimalDomain itself.
std::string domainWith(std::string_view members) {
    return "{" + kMinimalDomain + "," + std::string(members) + "}";
}

// Joins item(0) to item(count - 1) with commas, none before the first and none after the last, so
// the result fits between the brackets of a JSON array. A count of 0 gives empty text.
std::string repeated(int count, const std::function<std::string(int)>& item) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += (i == 0 ? "" : ",") + item(i);
    }
    return out;
}

// Two kinds of bad input are told apart. Too much of something is trimmed: 16 statuses and 16 name
// servers are kept, an event behind the first 32 is not seen, a text of 256 characters is left
// out, and a registrar is found four entity levels down but not five. Something malformed or
// contradictory empties the details altogether, even those that read well, while the verdict stays
// Registered. Statuses come out lower-cased, once each, with "serverHold" spelled as "server
// hold".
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
                             // Gives {"ldhName":"ns0.example.net"} for 0 and so on up to 19, four
                             // more than the reader keeps.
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
          // The expected names are built in place: ns0 to ns15, the first 16 in the order of the
          // answer. Keeping the last 16 or sorting them as text would fail.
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

// Separate from ClassifyRdap, whose rows all ask for one name and carry no expected details; here
// a row brings its own name.
class RdapDetails : public testing::TestWithParam<DetailsCase> {};

TEST_P(RdapDetails, AreReadWithTheVerdict) {
    const DetailsCase& row = GetParam();
    const Classification read = classifyRdap(row.status, row.reply, row.name);
    // Verdict and details are compared apart, since malformed details must leave the verdict as it
    // is.
    EXPECT_EQ(read.verdict, row.verdict);
    // Compared in the shown form, so that the table can hold readable dates. For the Free and
    // Unknown rows this also proves that the details are empty.
    EXPECT_EQ(shown(read.details), row.details);
}

INSTANTIATE_TEST_SUITE_P(Answers, RdapDetails, testing::ValuesIn(kRdapDetails));

// A full reply in the registry's line format. The times carry no zone and are read as eight hours
// ahead of UTC, so 12:20:05 is expected as 04:20:05Z. The name servers lose their capitals and the
// root's dot. The contact lines have no counterpart in the details and must not disturb the
// reading.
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

// The status column is 0 throughout, as WHOIS has no status code. Statuses are translated to RDAP
// wording: "ok" becomes "active", an unknown word such as "somethingNew" is skipped without harm,
// and a link after the word is ignored. A field with no value counts as absent, not as malformed,
// but an unreadable date, a second registrar or text that is not UTF-8 clears the details.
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
    // `status` is not passed on; the verdict rests on the text alone.
    const Classification read = classifyWhois(row.reply, row.name);
    EXPECT_EQ(read.verdict, row.verdict);
    EXPECT_EQ(shown(read.details), row.details);
}

INSTANTIATE_TEST_SUITE_P(Replies, WhoisDetails, testing::ValuesIn(kWhoisDetails));

TEST(RdapStatusForEpp, MapsEveryEppValueAndNothingElse) {
    // The lookup ignores letter case, and most values are just split into words, but "ok" and
    // "linked" have different names in RDAP. "active" is refused because it is an RDAP word and
    // not an EPP one.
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

// --- Routes ------------------------------------------------------------------------------

TEST(RdapBootstrap, BundledTable) {
    const RdapBootstrap bootstrap = RdapBootstrap::bundled();
    const struct {
        std::string_view tld;
        // No value means that the table has no RDAP server for the name. That is so for cn, which
        // routeFor sends to WHOIS instead.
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
    // The host must match as a whole. Accepting a parent domain or a mere beginning would let
    // "rdap.verisign.com.evil.example" pass as a registry.
    EXPECT_TRUE(bootstrap.isRegistryHost("rdap.verisign.com"));
    EXPECT_TRUE(bootstrap.isRegistryHost("tld-rdap.verisign.com"));
    EXPECT_FALSE(bootstrap.isRegistryHost("verisign.com"));
    EXPECT_FALSE(bootstrap.isRegistryHost("rdap.verisign.com.evil.example"));
}

// Each service shows one rule: https is chosen although http is listed first, a missing final
// slash is added, scheme and host are lower-cased, port 443 is the default for https, and a third
// element in a service is ignored.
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
    // A fault anywhere refuses the whole file. The rows break the structure, the element types,
    // the URL and the name in turn. The last has a valid service beside an unrelated member 100000
    // arrays deep, so depth is bounded even where the content is not used.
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
        // The message shows the first 80 characters, because the last row is some 200000 long.
        EXPECT_EQ(RdapBootstrap::parse(json, &error), std::nullopt) << json.substr(0, 80);
        EXPECT_FALSE(error.empty()) << json.substr(0, 80);
    }
}

TEST(WhoisTable, SetReadsTheOption) {
    const struct {
        // Written as suffix=host or suffix=host:port. Both sides are lower-cased, and the port is
        // 43, the WHOIS port, unless given. A port needs plain digits from 1 to 65535, so "+43"
        // and "43x" fail where a lenient conversion would accept them.
        std::string_view option;
        bool ok;
        // Asking for com.cn shows more than the entry just set: "cn=..." is seen through the
        // fallback to the last label, and "net.cn=..." must leave com.cn where it was.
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
        // A fresh table for each row, so that an earlier option cannot influence a later one.
        WhoisTable table = WhoisTable::bundled();
        std::string error;
        EXPECT_EQ(table.set(row.option, &error), row.ok) << row.option;
        // The error text is empty exactly when the call succeeds, so a caller may rely on it after
        // a failure.
        EXPECT_EQ(error.empty(), row.ok) << row.option;
        const auto server = table.serverFor("com.cn");
        // Holds for refused options too: a failed set() must not lose the existing entry.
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
    // No error text is asked for here; the call is expected to succeed.
    ASSERT_TRUE(table.set("com.cn=whois.one.example", nullptr));
    // The exact suffix wins, net.cn falls back to the entry for cn, and cn itself is untouched by
    // the option for com.cn.
    EXPECT_EQ(table.serverFor("com.cn")->host, "whois.one.example");
    EXPECT_EQ(table.serverFor("net.cn")->host, "whois.cnnic.cn");
    EXPECT_EQ(table.serverFor("cn")->host, "whois.cnnic.cn");
    EXPECT_EQ(table.serverFor("com"), std::nullopt);
    // The fallback works on whole labels: "xcn" ends in the letters cn, but no dot comes before
    // them.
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

// --- Answer cache ------------------------------------------------------------------------

// A cache over a clock the test moves by hand.
class AnswerCacheTest : public testing::Test {
protected:
    // The two lifetimes lie far apart, so a test can pick a moment when a free answer has expired
    // and a registered one has not.
    static constexpr std::chrono::seconds kTtlRegistered = 3600s;
    static constexpr std::chrono::seconds kTtlFree = 60s;

    // Turns an offset into a point of the cache's clock. The cache takes the time as an argument,
    // so the tests need no sleeping and may even go back to an earlier moment.
    AnswerCache::Clock::time_point at(std::chrono::seconds offset) const {
        return m_start + offset;
    }

    // A fixed instant well after the clock's zero point, so the results do not depend on when the
    // tests run.
    AnswerCache::Clock::time_point m_start = AnswerCache::Clock::time_point() + 1000h;
    // Room for three entries, then the lifetimes for registered and for free answers. With so
    // small a limit the fourth name already forces one out. GoogleTest makes a new fixture for
    // each test, so the cache starts empty.
    AnswerCache m_cache{3, kTtlRegistered, kTtlFree};
};

TEST_F(AnswerCacheTest, KeepsEachVerdictForItsTimeToLive) {
    m_cache.store("registered.com", Verdict::Registered, at(0s));
    m_cache.store("free.com", Verdict::Free, at(0s));
    // One second before the end of its lifetime an entry is still found. This lookup happens at
    // 3599 s, long after free.com expired, yet free.com is found next at 59 s: a lookup removes
    // just the entry it was asked for, not others that are out of date.
    EXPECT_EQ(m_cache.find("registered.com", at(kTtlRegistered - 1s)), Verdict::Registered);
    EXPECT_EQ(m_cache.find("free.com", at(kTtlFree - 1s)), Verdict::Free);
    // At exactly 60 s the entry is gone, so an entry is valid while its age is less than its
    // lifetime.
    EXPECT_EQ(m_cache.find("free.com", at(kTtlFree)), std::nullopt);
    EXPECT_EQ(m_cache.size(), 1u);  // the expired entry went
    EXPECT_EQ(m_cache.find("registered.com", at(kTtlRegistered)), std::nullopt);
    EXPECT_EQ(m_cache.size(), 0u);
}

TEST_F(AnswerCacheTest, NeverKeepsUnknown) {
    // An Unknown verdict says nothing about the name, so repeating it from the cache would turn a
    // passing failure into a lasting answer.
    m_cache.store("a.com", Verdict::Unknown, at(0s));
    EXPECT_EQ(m_cache.find("a.com", at(0s)), std::nullopt);
    EXPECT_EQ(m_cache.size(), 0u);
}

TEST_F(AnswerCacheTest, DropsTheLeastRecentlyUsed) {
    m_cache.store("a.com", Verdict::Registered, at(0s));
    m_cache.store("b.com", Verdict::Registered, at(1s));
    m_cache.store("c.com", Verdict::Free, at(2s));
    // A lookup counts as use. The order from oldest to newest goes from a, b, c to b, c, a, which
    // makes b the one to leave when d is stored.
    EXPECT_EQ(m_cache.find("a.com", at(3s)), Verdict::Registered);  // a is now the newest
    m_cache.store("d.com", Verdict::Free, at(4s));
    EXPECT_EQ(m_cache.size(), 3u);
    // The misses and hits together show that exactly one entry left, not merely that the size is
    // right.
    EXPECT_EQ(m_cache.find("b.com", at(5s)), std::nullopt);
    EXPECT_EQ(m_cache.find("a.com", at(5s)), Verdict::Registered);
    EXPECT_EQ(m_cache.find("c.com", at(5s)), Verdict::Free);
    EXPECT_EQ(m_cache.find("d.com", at(5s)), Verdict::Free);
}

TEST_F(AnswerCacheTest, StoringAgainReplacesTheAnswer) {
    m_cache.store("a.com", Verdict::Free, at(0s));
    m_cache.store("b.com", Verdict::Free, at(0s));
    m_cache.store("c.com", Verdict::Free, at(0s));
    // Replaces the answer in place, so the size stays 3 and nothing is pushed out. The new answer
    // brings its own start time and lifetime.
    m_cache.store("a.com", Verdict::Registered, at(30s));  // also makes a the newest
    EXPECT_EQ(m_cache.size(), 3u);
    m_cache.store("d.com", Verdict::Free, at(31s));
    // At 90 s the old Free answer, stored at 0 s with 60 s to live, would be gone. Finding
    // Registered proves that both the verdict and the expiry were replaced.
    EXPECT_EQ(m_cache.find("a.com", at(30s + kTtlFree)), Verdict::Registered);
    // After a was stored again the order was b, c, a, so storing d pushed out b.
    EXPECT_EQ(m_cache.find("b.com", at(31s)), std::nullopt);
}

// Runs `check(thread, iteration)` `iterations` times on each of four threads at once; how many
// of the calls returned false.
int wrongAcrossThreads(int iterations, const std::function<bool(int, int)>& check) {
    // Failures are counted and not reported from the threads; the caller compares the total with
    // 0.
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is copied because the loop changes it while the threads run. The rest may be
        // captured by reference, as the threads are joined before this function returns. `check`
        // runs on four threads at once, so it must keep its working data local.
        threads.emplace_back([&, t] {
            for (int i = 0; i < iterations; ++i) {
                wrong += check(t, i) ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return wrong;
}

// An answer as a registry gives it, with details that vary by `seed`.
AnswerCache::Answer answerWithDetails(int seed) {
    AnswerCache::Answer answer;
    // Both verdicts that carry details here occur, in a pattern fixed by the seed, so the same
    // seed yields an equal answer on any thread. The concurrency test relies on that to recognise
    // a mixed-up entry.
    answer.verdict = seed % 5 == 0 ? Verdict::Reserved : Verdict::Registered;
    answer.host = seed % 2 == 0 ? "rdap.verisign.com" : "whois.cnnic.cn";
    // Built from raw clock ticks with odd final digits, so storing the time at a coarser
    // resolution would show as a difference.
    answer.checkedAt = std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(1765790000123456789LL + seed));
    // The first status is the same for all seeds and the second takes three values, so many
    // entries have strings in common, which is what the shared storage is for.
    answer.details.statuses = {"client transfer prohibited", "status " + std::to_string(seed % 3)};
    // The dates lean on both ends of the supported range, and the update time is zero or negative,
    // so a packed form that is too narrow or unsigned would fail.
    answer.details.registeredAt = kEarliestTimestamp + seed;
    answer.details.expiresAt = kLatestTimestamp - seed;
    answer.details.updatedAt = -seed;
    // Odd seeds leave the deletion date unset, so a present and an absent date both have to
    // survive storage.
    if (seed % 2 == 0) {
        answer.details.deletionAt = 1800000000 + seed;
    }
    // Multiples of four have no registrar. The others have multi-byte text with a number from 0 to
    // 6, again shared between seeds.
    answer.details.registrar =
        seed % 4 == 0 ? "" : "阿里云计算有限公司 " + std::to_string(seed % 7);
    // One short name and one of 253 characters, the longest a domain name may be, so a stored
    // length must cope with both.
    answer.details.nameservers = {"ns" + std::to_string(seed) + ".example-dns.net",
                                  std::string(253, 'n')};
    return answer;
}

// An answer with nothing but a verdict; details, host and time stay at their defaults.
AnswerCache::Answer freeAnswer() {
    AnswerCache::Answer answer;
    answer.verdict = Verdict::Free;
    return answer;
}

void expectSameAnswer(const std::optional<AnswerCache::Answer>& found,
                      const AnswerCache::Answer& stored) {
    // ASSERT_TRUE returns from this helper alone, not from the calling test, and it compiles only
    // in a function returning void. It keeps the lines below from dereferencing an empty result.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->verdict, stored.verdict);
    EXPECT_EQ(found->details, stored.details);
    EXPECT_EQ(found->host, stored.host);
    EXPECT_EQ(found->checkedAt, stored.checkedAt);
}

TEST_F(AnswerCacheTest, KeepsTheDetailsHostAndTimeWithTheAnswer) {
    // Seed 0 is Reserved with a deletion date and no registrar, seeds 1 and 7 are Registered with
    // a registrar and no deletion date, and the last has no details at all.
    const AnswerCache::Answer rows[] = {answerWithDetails(0), answerWithDetails(1),
                                        answerWithDetails(7), freeAnswer()};
    for (const AnswerCache::Answer& row : rows) {
        // The same name is used each time, so a row replaces the one before. Details left over
        // from seed 7 would show in the free answer that follows.
        m_cache.storeAnswer("a.com", row, at(0s));
        expectSameAnswer(m_cache.findAnswer("a.com", at(1s)), row);
        // find() reads the same entry as findAnswer() and returns just its verdict.
        EXPECT_EQ(m_cache.find("a.com", at(1s)), row.verdict);
    }
    m_cache.store("b.com", Verdict::Registered, at(0s));
    // An entry made by store() can be read with findAnswer(), and then has empty details and no
    // host.
    const auto plain = m_cache.findAnswer("b.com", at(0s));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->details.empty());
    EXPECT_TRUE(plain->host.empty());
}

// Statuses, registrars and hosts are kept once for all entries, and go with their last user:
// replaced, dropped as least recently used, or expired.
TEST_F(AnswerCacheTest, SharedStringsGoWithTheirLastUser) {
    AnswerCache::Answer first = answerWithDetails(1);  // 2 statuses, a registrar, a host
    // Differs from the first in the registrar alone, so swapping one for the other changes the
    // count of shared strings by that one string.
    AnswerCache::Answer second = answerWithDetails(1);
    second.details.registrar = "Another Registrar";
    m_cache.storeAnswer("a.com", first, at(0s));
    m_cache.storeAnswer("b.com", first, at(0s));
    // Two entries use the same four strings, and each string is counted once.
    EXPECT_EQ(m_cache.sharedStrings(), 4u);
    m_cache.storeAnswer("a.com", second, at(0s));
    // a.com now has the second registrar while b.com still uses the first, so both are held: 4 +
    // 1.
    EXPECT_EQ(m_cache.sharedStrings(), 5u);
    m_cache.storeAnswer("b.com", second, at(0s));
    EXPECT_EQ(m_cache.sharedStrings(), 4u);  // the first registrar had no user left
    // The third entry fills the cache. a.com was last stored before b.com, which makes it the next
    // to go.
    m_cache.storeAnswer("c.com", answerWithDetails(2), at(1s));
    m_cache.store("d.com", Verdict::Free, at(2s));  // drops a.com, the least recently used
    EXPECT_EQ(m_cache.findAnswer("a.com", at(3s)), std::nullopt);
    expectSameAnswer(m_cache.findAnswer("b.com", at(3s)), second);
    // b.com was stored at 0 s and so ends at exactly 3600 s. c.com came a second later and lives
    // until 3601 s, which is why its own expiry is tested with one second more.
    EXPECT_EQ(m_cache.findAnswer("b.com", at(kTtlRegistered)), std::nullopt);  // expired
    expectSameAnswer(m_cache.findAnswer("c.com", at(3s)), answerWithDetails(2));
    EXPECT_EQ(m_cache.findAnswer("c.com", at(kTtlRegistered + 1s)), std::nullopt);
    // d.com was never looked up after its lifetime and holds no shared strings, having been stored
    // with a verdict alone, so the count can reach zero without it.
    EXPECT_EQ(m_cache.sharedStrings(), 0u);
}

TEST(AnswerCache, ManyThreadsKeepDetailsConsistent) {
    // 200 names compete for 64 places, so entries are evicted all the time while other threads
    // read and replace them.
    AnswerCache cache(64, 3600s, 3600s);
    // One fixed time for all calls, so nothing expires and a miss can have no other cause than
    // eviction or a first visit.
    const auto now = AnswerCache::Clock::now();
    const int wrong = wrongAcrossThreads(3000, [&](int t, int i) {
        // 7 and 200 have no common factor, so a thread passes through all 200 seeds before
        // repeating one. The offset `t` keeps the threads on different seeds in the same round.
        const int seed = (i * 7 + t) % 200;
        const std::string name = "n" + std::to_string(seed) + ".com";
        const AnswerCache::Answer answer = answerWithDetails(seed);
        // Looked up before it is stored, so what is found comes from an earlier round or another
        // thread.
        const auto found = cache.findAnswer(name, now);
        cache.storeAnswer(name, answer, now);
        // A miss is fine. A hit must equal the answer made from the same seed; strings freed too
        // early or taken from another entry would show here.
        return !found || (found->details == answer.details && found->host == answer.host);
    });
    EXPECT_EQ(wrong, 0);
    // With far more names than places and nothing expiring, the cache must end exactly full: more
    // would break the limit, fewer would mean that entries were lost.
    EXPECT_EQ(cache.size(), 64u);
}

TEST(AnswerCache, ZeroLimitsStoreNothing) {
    const auto now = AnswerCache::Clock::now();
    // With no room for entries, store() has no effect, and in particular must not look for an
    // oldest entry to drop.
    AnswerCache noEntries(0, 3600s, 3600s);
    noEntries.store("a.com", Verdict::Registered, now);
    EXPECT_EQ(noEntries.find("a.com", now), std::nullopt);
    EXPECT_EQ(noEntries.size(), 0u);

    // A lifetime of zero switches off caching for that verdict alone; registered answers are still
    // kept.
    AnswerCache noFree(10, 3600s, 0s);
    noFree.store("a.com", Verdict::Free, now);
    noFree.store("b.com", Verdict::Registered, now);
    EXPECT_EQ(noFree.find("a.com", now), std::nullopt);
    EXPECT_EQ(noFree.find("b.com", now), Verdict::Registered);

    // Adding the largest lifetime to the present time would overflow, so the cache has to limit
    // the sum. If it wrapped round, the entry would count as expired at once. A negative lifetime
    // acts like zero.
    AnswerCache forever(10, std::chrono::seconds::max(), -5s);
    forever.store("a.com", Verdict::Registered, now);
    forever.store("b.com", Verdict::Free, now);
    EXPECT_EQ(forever.find("a.com", now + 24h * 365), Verdict::Registered);
    EXPECT_EQ(forever.find("b.com", now), std::nullopt);
}

TEST(AnswerCache, ManyThreadsKeepItConsistent) {
    AnswerCache cache(64, 3600s, 3600s);
    const auto now = AnswerCache::Clock::now();
    const int wrong = wrongAcrossThreads(5000, [&](int t, int i) {
        // The verdict is worked out from the name, so all threads agree on it without sharing
        // anything. name[1] is the number's first digit, and its character code decides: '2' is
        // 50, so n2.com and n27.com are both registered, while n128.com is free.
        const std::string name = "n" + std::to_string((i * 7 + t) % 200) + ".com";
        // Even numbers are registered, odd ones free, whoever stored them.
        const Verdict verdict = name[1] % 2 == 0 ? Verdict::Registered : Verdict::Free;
        const auto found = cache.find(name, now);
        cache.store(name, verdict, now);
        // A name that was pushed out or not yet stored is no error. A verdict that does not belong
        // to the name would be, as it must have come from another entry.
        return !found || *found == verdict;
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(cache.size(), 64u);
}

// --- Overrides ---------------------------------------------------------------------------

TEST(ParseOverrides, ReadsNamesAndVerdicts) {
    const struct {
        const char* what;
        std::string_view text;
        // The names are in the form normalizeName gives, so an entry typed in Chinese characters
        // or in capitals is found under its A-label.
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
        // The last row writes one name in two letter cases. Both lines lead to the same key, and
        // the later verdict replaces the earlier one.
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
        // One bad line refuses the whole text: the valid "ok.com free" before it is not returned,
        // so a file is not applied in part.
        EXPECT_EQ(parseOverrides(row.text, &error), std::nullopt) << row.text;
        EXPECT_EQ(error, row.error) << row.text;
    }
}

}  // namespace
