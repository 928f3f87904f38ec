// Any request target reads as one kind; a check carries a non-empty label that is valid GBK,
// matches its UTF-8 form, and selects a row of the suffix table. Writing the label and the
// key back into a fresh target gives the same check.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/suffixtable.h"
#include "fuzz/require.h"
#include "registry/text/names.h"
#include "service/checkrequest.h"

namespace {

using domainreg::service::ParsedTarget;
using domainreg::service::parseTarget;
using domainreg::service::TargetKind;

void checkOne(const ParsedTarget& parsed) {
    if (parsed.kind != TargetKind::Check) {
        require(parsed.label.empty() && parsed.labelUtf8.empty() && parsed.row == 0);
        return;
    }
    require(!parsed.label.empty());
    require(parsed.row < domainreg::kSuffixCount);
    require(domainreg::registry::gbkToUtf8(parsed.label) == parsed.labelUtf8);
    require(domainreg::registry::utf8ToGbk(parsed.labelUtf8) == parsed.label);

    std::string encoded;
    for (const char c : parsed.label) {
        constexpr char kHex[] = "0123456789ABCDEF";
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += kHex[byte >> 4];
        encoded += kHex[byte & 0xF];
    }
    const ParsedTarget again =
        parseTarget("/cgi-bin/Check.cgi?" + std::string(domainreg::ServiceKey(parsed.row)) +
                    "=yes&domain=" + encoded);
    require(again.kind == TargetKind::Check && again.label == parsed.label &&
            again.row == parsed.row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const ParsedTarget asIs = parseTarget(input);
    checkOne(asIs);

    // The same bytes as the check path's query: never NotFound, and the absolute form of
    // that target reads the same.
    const std::string origin = "/cgi-bin/Check.cgi?" + std::string(input);
    const ParsedTarget asQuery = parseTarget(origin);
    checkOne(asQuery);
    require(asQuery.kind == TargetKind::Check || asQuery.kind == TargetKind::BadQuery);
    const ParsedTarget absolute = parseTarget("http://check.example:80" + origin);
    require(absolute.kind == asQuery.kind && absolute.label == asQuery.label &&
            absolute.row == asQuery.row);
    return 0;
}
