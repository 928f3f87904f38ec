// registry/text: GBK, names (IDNA) and RFC 3339 timestamps.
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

#include "registry/text/names.h"
#include "registry/text/timestamps.h"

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

// --- Timestamps --------------------------------------------------------------------------

TEST(Timestamps, FormatAndReadRfc3339) {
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
        EXPECT_EQ(parseRfc3339(row.text), row.seconds) << row.text;
    }
    EXPECT_EQ(rfc3339(kEarliestTimestamp - 1), "");
    EXPECT_EQ(rfc3339(kLatestTimestamp + 1), "");
}

TEST(Timestamps, ReadOffsetsAndRefuseWhatIsNotRfc3339) {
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
        EXPECT_EQ(seconds ? std::optional(rfc3339(*seconds)) : std::nullopt, row.utc) << row.text;
    }
    EXPECT_EQ(parseLocalDateTime("2020-01-01 07:59:59", 8 * 3600),
              parseRfc3339("2019-12-31T23:59:59Z"));
    EXPECT_EQ(parseLocalDateTime("2020-01-01T07:59:59", 8 * 3600), std::nullopt);
    EXPECT_EQ(parseLocalDateTime("2020-01-01 07:59:59+08:00", 8 * 3600), std::nullopt);
}

}  // namespace
