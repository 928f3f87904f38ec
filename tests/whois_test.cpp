// Every registry's WHOIS replies, as small fixtures in the registry's own shape
// (tests/data/whois/<tld>-<kind>.txt), read with the registry's profile: the verdict, a rate
// limit where one stands, and the details, in one table.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "registry/protocol/whois.h"
#include "registry/protocol/whoisprofiles.h"
#include "registry/text/timestamps.h"

using namespace domainreg::registry;

namespace {

std::string fixture(const std::string& file) {
    std::ifstream in(std::string(DOMAINREG_WHOIS_FIXTURES) + "/" + file + ".txt", std::ios::binary);
    EXPECT_TRUE(in) << file;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& value : values) {
        out += (out.empty() ? "" : ",") + value;
    }
    return out;
}

std::string date(const std::optional<std::int64_t>& seconds) {
    return seconds ? rfc3339(*seconds) : std::string();
}

// What a reading gives, as one line: verdict, rate limit, then the details.
std::string shown(const WhoisReading& reading) {
    const DomainDetails& d = reading.classification.details;
    return std::string(verdictName(reading.classification.verdict)) +
           (reading.rateLimited ? " rate-limited" : "") + " | " + joined(d.statuses) + " | " +
           date(d.registeredAt) + " | " + date(d.expiresAt) + " | " + date(d.updatedAt) + " | " +
           d.registrar + " | " + joined(d.nameservers);
}

struct FixtureRow {
    const char* file;
    const char* name;  // the name asked
    const char* read;  // shown()
};

void PrintTo(const FixtureRow& row, std::ostream* out) {
    *out << row.file;
}

const FixtureRow kFixtures[] = {
#include "whois_fixture_rows.inc"
};

class WhoisFixture : public testing::TestWithParam<FixtureRow> {};

TEST_P(WhoisFixture, ReadsAsItsRegistryMeansIt) {
    const FixtureRow& row = GetParam();
    const std::string_view name = row.name;
    const WhoisReading reading =
        readWhois(fixture(row.file), name, whoisProfileFor(name), "whois.test");
    EXPECT_EQ(shown(reading), row.read);
    if (reading.classification.verdict == Verdict::Unknown) {
        EXPECT_NE(reading.reason.find("whois.test"), std::string::npos) << reading.reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Registries, WhoisFixture, testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                             std::string test = info.param.file;
                             std::replace(test.begin(), test.end(), '-', '_');
                             return test;
                         });

TEST(WhoisProfiles, EachTldHasOneRowWithItsSource) {
    std::set<std::string> seen;
    for (const WhoisProfile& profile : whoisProfiles()) {
        EXPECT_FALSE(profile.source.empty()) << profile.registry;
        EXPECT_FALSE(profile.notFound.empty()) << profile.registry;
        EXPECT_FALSE(profile.nameKeys.empty()) << profile.registry;
        std::istringstream suffixes{std::string(profile.suffixes)};
        for (std::string tld; suffixes >> tld;) {
            EXPECT_TRUE(seen.insert(tld).second) << tld << " in two rows";
            EXPECT_EQ(&whoisProfileFor(tld), &profile) << tld;
        }
    }
    EXPECT_GE(seen.size(), 60u);
}

TEST(WhoisProfiles, BelongToTheSuffixsRegistry) {
    const struct {
        const char* suffix;
        const char* registry;
        const char* query;  // for x.<suffix>
    } rows[] = {
        {"de", "DENIC", "-T dn,ace x.de"},       {"co.jp", "JPRS", "x.co.jp/e"},
        {"co.uk", "Nominet", "x.co.uk"},         {"com.cn", "CNNIC", "x.com.cn"},
        {"xn--fiqs8s", "CNNIC", "x.xn--fiqs8s"}, {"DE", "DENIC", "-T dn,ace x.DE"},
        {"xyz", "ICANN RDDS shape", "x.xyz"},    {"", "ICANN RDDS shape", "x."},
    };
    for (const auto& row : rows) {
        const WhoisProfile& profile = whoisProfileFor(row.suffix);
        EXPECT_EQ(profile.registry, row.registry) << row.suffix;
        EXPECT_EQ(whoisQuery(profile, "x." + std::string(row.suffix)), row.query) << row.suffix;
    }
}

// Whatever else a reply of any registry says, its not-found marker keeps it from being
// registered, and a reply with no marker is unknown.
TEST(WhoisProfiles, ANotFoundMarkerIsNeverRegistered) {
    for (const WhoisProfile& profile : whoisProfiles()) {
        const std::string tld(profile.suffixes.substr(0, profile.suffixes.find(' ')));
        const std::string name = "x." + (tld.empty() ? std::string("example") : tld);
        std::string_view marker = profile.notFound.substr(0, profile.notFound.find('|'));
        marker.remove_prefix(marker.starts_with('=') || marker.starts_with('^') ? 1 : 0);
        std::string line(marker);
        if (const std::size_t at = line.find("%s"); at != std::string::npos) {
            line.replace(at, 2, name);
        }
        const std::string key(profile.nameKeys.substr(0, profile.nameKeys.find('|')));
        const std::string named = key + (key.starts_with('[') ? " " : ": ") + name + "\n";
        const Verdict both = readWhois(named + line + "\n", name, profile).classification.verdict;
        EXPECT_NE(both, Verdict::Registered) << profile.registry;
        EXPECT_EQ(readWhois(line + "\n", name, profile).classification.verdict, Verdict::Free)
            << profile.registry;
        EXPECT_EQ(readWhois(named, name, profile).classification.verdict, Verdict::Registered)
            << profile.registry;
        const WhoisReading none = readWhois("% Terms of use\n", name, profile, "whois.test");
        EXPECT_EQ(none.classification.verdict, Verdict::Unknown) << profile.registry;
        EXPECT_NE(none.reason.find("whois.test"), std::string::npos) << profile.registry;
    }
}

// A character set's bytes that are not text in it make the reply unknown, never a verdict.
TEST(WhoisProfiles, AReplyNotInItsCharacterSetIsUnknown) {
    const WhoisReading read =
        readWhois("No match!!\n\x1B$B\xFF\xFF\n", "x.jp", whoisProfileFor("jp"), "whois.test");
    EXPECT_EQ(read.classification.verdict, Verdict::Unknown);
    EXPECT_NE(read.reason.find("ISO-2022-JP"), std::string::npos) << read.reason;
}

}  // namespace
