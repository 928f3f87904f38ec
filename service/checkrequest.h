#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace domainreg::service {

// What a request target asks for.
enum class TargetKind {
    Check,     // /cgi-bin/Check.cgi with a query the service can read
    Health,    // /healthz
    Metrics,   // /metrics
    NotFound,  // any other path
    BadQuery,  // the check path with a query the service cannot read
    // The JSON API; `query` holds the raw query.
    ApiCheck,     // /v1/check
    ApiSuffixes,  // /v1/suffixes
    ApiCodes,     // /v1/codes
};

struct ParsedTarget {
    TargetKind kind = TargetKind::NotFound;
    std::string label;      // Check: the label's GBK bytes, percent-decoded
    std::string labelUtf8;  // Check: the same label as UTF-8
    std::size_t row = 0;    // Check: the suffix table row its key selects
    std::string query;      // ApiCheck, ApiSuffixes: the query as it arrived
};

// %XX decoded ('+' stays as it is); nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

// Reads a request target exactly as it arrived: origin-form ("/path?query") or absolute-form
// ("http://host[:port]/path?query", any host: it is never contacted). The check query is
// "domain=<label>&big5=n&<key>=yes" in any order: exactly one non-empty domain, exactly one
// service key of the suffix table with the value "yes", big5 optional but "n" when present,
// no other parameter; %XX sequences are decoded ('+' stays as it is) and the label must be
// valid GBK. Anything else on the check path is BadQuery.
ParsedTarget parseTarget(std::string_view target);

}  // namespace domainreg::service
