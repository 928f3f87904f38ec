// Every registry's WHOIS replies, as small fixtures in the registry's own shape
// (tests/data/whois/<tld>-<kind>.txt), read with the registry's profile: the verdict, a rate
// limit where one stands, and the details, in one table.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "registry/timestamps.h"
#include "registry/whois.h"
#include "registry/whoisprofiles.h"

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

}  // namespace
