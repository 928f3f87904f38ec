// The check service's reading of request targets.
#include <gtest/gtest.h>

#include <string>

#include "core/suffixtable.h"
#include "service/checkrequest.h"

namespace {

using domainreg::service::parseTarget;
using domainreg::service::TargetKind;

// One row holds a request target and the whole result expected from it. Rows of the other kinds
// expect both labels empty and row 0, so a refused target must hand back no half-read label or
// suffix.
struct TargetCase {
    const char* what;
    std::string target;
    TargetKind kind;
    std::string label;  // Check: GBK bytes
    // The same label as UTF-8. For ASCII the two fields are equal; the GBK bytes D6 D0 CE C4 must
    // come back here as 中文.
    std::string labelUtf8;
    // Index of the chosen suffix in the suffix table. The default 0 is also the row of com, so a
    // result's row says something only once its kind is known to be Check.
    std::size_t row = 0;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as TargetCase. A failure then names the case instead of dumping the struct.
void PrintTo(const TargetCase& row, std::ostream* out) {
    *out << row.what;
}

class ParseTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ParseTarget, ReadsTheTarget) {
    const TargetCase& c = GetParam();
    const auto parsed = parseTarget(c.target);
    // This check is fatal because the label and row checks below would only add noise once the
    // kind is wrong.
    ASSERT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.label, c.label);
    EXPECT_EQ(parsed.labelUtf8, c.labelUtf8);
    EXPECT_EQ(parsed.row, c.row);
}

constexpr TargetKind kCheck = TargetKind::Check;
constexpr TargetKind kBad = TargetKind::BadQuery;
constexpr TargetKind kNotFound = TargetKind::NotFound;

// The rows fall into readable checks, other paths, and the check path with a bad query. The path
// is compared as written: another case, a trailing slash or %2E for the dot gives NotFound, while
// a key is decoded first, so dom%61in counts as domain. An accepted query has one non-empty
// domain, exactly one suffix key equal to yes, and at most one big5, equal to n. A plus sign stays
// a plus sign. In the raw GBK rows an ampersand follows the last hex escape, which ends it; a
// following hex digit would be taken into the escape.
const TargetCase kTargetCases[] = {
    // What the program sends, directly and through a proxy.
    {"origin form", "/cgi-bin/Check.cgi?domain=abc&big5=n&comcn=yes", kCheck, "abc", "abc", 3},
    {"absolute form", "http://check.example:80/cgi-bin/Check.cgi?domain=abc&big5=n&com=yes", kCheck,
     "abc", "abc", 0},
    {"scheme in upper case", "HTTP://h/cgi-bin/Check.cgi?domain=abc&big5=n&name=yes", kCheck, "abc",
     "abc", 12},
    {"raw GBK label", "/cgi-bin/Check.cgi?domain=\xD6\xD0\xCE\xC4&big5=n&cn=yes", kCheck,
     "\xD6\xD0\xCE\xC4", "中文", 11},
    {"percent-encoded GBK label", "/cgi-bin/Check.cgi?domain=%D6%d0%CE%c4&big5=n&cn=yes", kCheck,
     "\xD6\xD0\xCE\xC4", "中文", 11},
    {"any order, no big5", "/cgi-bin/Check.cgi?tv=yes&domain=abc", kCheck, "abc", "abc", 9},
    {"plus stays", "/cgi-bin/Check.cgi?domain=a+b&big5=n&com=yes", kCheck, "a+b", "a+b", 0},
    {"encoded separators", "/cgi-bin/Check.cgi?domain=a%26b%3Dc%25&com=yes", kCheck, "a&b=c%",
     "a&b=c%", 0},
    {"equals sign in the value", "/cgi-bin/Check.cgi?domain=a=b&com=yes", kCheck, "a=b", "a=b", 0},
    {"encoded key", "/cgi-bin/Check.cgi?dom%61in=abc&com=yes", kCheck, "abc", "abc", 0},
    {"blanks are the service's to judge", "/cgi-bin/Check.cgi?domain=a b&com=yes", kCheck, "a b",
     "a b", 0},

    // Other paths.
    {"health", "/healthz", TargetKind::Health, "", ""},
    {"health with a query", "/healthz?full=1", TargetKind::Health, "", ""},
    {"metrics", "/metrics", TargetKind::Metrics, "", ""},
    {"metrics absolute", "http://h:8118/metrics?x", TargetKind::Metrics, "", ""},
    {"root", "/", kNotFound, "", ""},
    {"empty", "", kNotFound, "", ""},
    {"asterisk", "*", kNotFound, "", ""},
    {"path case", "/cgi-bin/check.cgi?domain=abc&com=yes", kNotFound, "", ""},
    {"encoded path", "/cgi-bin/Check%2Ecgi?domain=abc&com=yes", kNotFound, "", ""},
    {"trailing slash", "/cgi-bin/Check.cgi/?domain=abc&com=yes", kNotFound, "", ""},
    {"doubled slash", "//healthz", kNotFound, "", ""},
    {"health subpath", "/healthz/x", kNotFound, "", ""},
    {"fragment", "/healthz#x", kNotFound, "", ""},
    {"https", "https://h/cgi-bin/Check.cgi?domain=abc&com=yes", kNotFound, "", ""},
    {"no authority", "http:///cgi-bin/Check.cgi?domain=abc&com=yes", kNotFound, "", ""},
    {"no path", "http://h", kNotFound, "", ""},
    {"query without path", "http://h?domain=abc&com=yes", kNotFound, "", ""},
    {"relative", "cgi-bin/Check.cgi?domain=abc&com=yes", kNotFound, "", ""},

    // The check path with a query it cannot read.
    {"no query", "/cgi-bin/Check.cgi", kBad, "", ""},
    {"empty query", "/cgi-bin/Check.cgi?", kBad, "", ""},
    {"no domain", "/cgi-bin/Check.cgi?big5=n&com=yes", kBad, "", ""},
    {"empty domain", "/cgi-bin/Check.cgi?domain=&com=yes", kBad, "", ""},
    {"two domains", "/cgi-bin/Check.cgi?domain=a&domain=a&com=yes", kBad, "", ""},
    {"no key", "/cgi-bin/Check.cgi?domain=abc&big5=n", kBad, "", ""},
    {"two keys", "/cgi-bin/Check.cgi?domain=abc&com=yes&net=yes", kBad, "", ""},
    {"a key twice", "/cgi-bin/Check.cgi?domain=abc&com=yes&com=yes", kBad, "", ""},
    {"key not yes", "/cgi-bin/Check.cgi?domain=abc&com=no", kBad, "", ""},
    {"key yes in upper case", "/cgi-bin/Check.cgi?domain=abc&com=YES", kBad, "", ""},
    {"big5 other than n", "/cgi-bin/Check.cgi?domain=abc&big5=y&com=yes", kBad, "", ""},
    {"big5 twice", "/cgi-bin/Check.cgi?domain=abc&big5=n&big5=n&com=yes", kBad, "", ""},
    {"another parameter", "/cgi-bin/Check.cgi?domain=abc&com=yes&x=1", kBad, "", ""},
    {"key case", "/cgi-bin/Check.cgi?Domain=abc&com=yes", kBad, "", ""},
    {"display suffix as key", "/cgi-bin/Check.cgi?domain=abc&com.cn=yes", kBad, "", ""},
    {"segment without equals", "/cgi-bin/Check.cgi?domain=abc&com=yes&flag", kBad, "", ""},
    {"empty segment", "/cgi-bin/Check.cgi?domain=abc&&com=yes", kBad, "", ""},
    {"trailing ampersand", "/cgi-bin/Check.cgi?domain=abc&com=yes&", kBad, "", ""},
    {"percent at the end", "/cgi-bin/Check.cgi?com=yes&domain=abc%", kBad, "", ""},
    {"percent with one digit", "/cgi-bin/Check.cgi?com=yes&domain=abc%4", kBad, "", ""},
    {"percent with non-hex", "/cgi-bin/Check.cgi?domain=a%zzb&com=yes", kBad, "", ""},
    {"percent in a key", "/cgi-bin/Check.cgi?domain=abc&co%m=yes", kBad, "", ""},
    {"label not GBK", "/cgi-bin/Check.cgi?domain=%FF&com=yes", kBad, "", ""},
    {"label cut inside a GBK character", "/cgi-bin/Check.cgi?domain=a\xD6&com=yes", kBad, "", ""},
};

// No name generator is given, so the tests are numbered by their place in the table; the text from
// PrintTo tells which row a number means.
INSTANTIATE_TEST_SUITE_P(Targets, ParseTarget, testing::ValuesIn(kTargetCases));

// Walks the whole suffix table, so a suffix added there is covered without a new row above. Two
// suffixes sharing one service key would fail here, since a query with that key can give back only
// one index.
TEST(ParseTargetKeys, EveryServiceKeySelectsItsRow) {
    for (std::size_t row = 0; row < domainreg::kSuffixCount; ++row) {
        const std::string key(domainreg::ServiceKey(row));
        const auto parsed = parseTarget("/cgi-bin/Check.cgi?domain=abc&big5=n&" + key + "=yes");
        // Neither check is fatal, so one run reports each key that goes wrong.
        EXPECT_EQ(parsed.kind, kCheck) << key;
        EXPECT_EQ(parsed.row, row) << key;
    }
}

}  // namespace
