#include "service/checkrequest.h"

#include <charconv>
#include <optional>

#include "core/asciitext.h"
#include "core/suffixtable.h"
#include "registry/text/names.h"

namespace domainreg::service {

namespace {

constexpr std::string_view kCheckPath = "/cgi-bin/Check.cgi";
constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kAbsolutePrefix = "http://";

// The paths answered besides the window's check. The browser's page, once there is one, is a
// row for "/" here and a case in HttpFront's dispatch, guarded like the API.
struct PathRow {
    std::string_view path;
    TargetKind kind;
};
constexpr PathRow kPaths[] = {
    {kHealthPath, TargetKind::Health},
    {kMetricsPath, TargetKind::Metrics},
    {"/v1/check", TargetKind::ApiCheck},
    {"/v1/suffixes", TargetKind::ApiSuffixes},
    {"/v1/codes", TargetKind::ApiCodes},
};

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. The result is raw bytes,
// possibly a NUL or invalid UTF-8; callers check the encoding themselves.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits are tested here because the result of `from_chars` is not looked at: "%4g"
        // would otherwise decode to byte 4. In "%41" the last digit is at index 2 of size 3 and
        // passes; "%4" is refused.
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
            return std::nullopt;
        }
        unsigned byte = 0;
        std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

namespace {

// The path and query of an origin- or absolute-form target; nullopt for any other form.
std::optional<std::string_view> pathAndQuery(std::string_view target) {
    if (startsWithIgnoringAsciiCase(target, kAbsolutePrefix)) {
        const std::string_view rest = target.substr(kAbsolutePrefix.size());
        const std::size_t pathStart = rest.find_first_of("/?");
        if (pathStart == 0 || pathStart == std::string_view::npos || rest[pathStart] != '/') {
            return std::nullopt;  // no authority, or no path
        }
        return rest.substr(pathStart);
    }
    if (target.starts_with('/')) {
        return target;
    }
    return std::nullopt;
}

// Gives the row's index, not the row: `ParsedTarget` carries it and the front gets the display
// suffix from it.
std::optional<std::size_t> serviceRow(std::string_view key) {
    for (std::size_t row = 0; row < kSuffixCount; ++row) {
        if (SuffixTable[row].serviceKey == key) {
            return row;
        }
    }
    return std::nullopt;
}

// The check query: exactly one domain, exactly one service key set to "yes", big5=n at most
// once, nothing else.
ParsedTarget parseCheckQuery(std::string_view query) {
    const ParsedTarget bad{TargetKind::BadQuery, {}, {}, 0, {}};
    std::optional<std::string> label;
    std::optional<std::size_t> row;
    bool big5Seen = false;
    for (std::size_t start = 0;;) {
        const std::size_t amp = query.find('&', start);
        // With no further '&' the count is huge and `substr` clamps it to the end of the query. In
        // "domain=abc&big5=n" the first segment ends at 10 and the next starts at 11.
        const std::string_view segment = query.substr(start, amp - start);
        const std::size_t equals = segment.find('=');
        if (equals == std::string_view::npos) {
            return bad;  // also the empty segment
        }
        // Decoded only after the split, so an encoded '&' or '=' stays inside its value. The first
        // '=' divides, and later ones belong to the value.
        const auto key = percentDecode(segment.substr(0, equals));
        auto value = percentDecode(segment.substr(equals + 1));
        if (!key || !value) {
            return bad;
        }
        if (*key == "domain") {
            if (label || value->empty()) {
                return bad;
            }
            label = std::move(*value);
        } else if (*key == "big5") {
            if (big5Seen || *value != "n") {
                return bad;
            }
            big5Seen = true;
        } else if (const auto keyRow = serviceRow(*key)) {
            // A second service key is refused even when it repeats the first, so the row never
            // depends on the order of parameters.
            if (row || *value != "yes") {
                return bad;
            }
            row = keyRow;
        } else {
            return bad;
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    if (!label || !row) {
        return bad;
    }
    // The decoded bytes are read as GBK; the UTF-8 form is made before the label is moved into the
    // result.
    auto labelUtf8 = registry::gbkToUtf8(*label);
    if (!labelUtf8) {
        return bad;
    }
    return {TargetKind::Check, std::move(*label), std::move(*labelUtf8), *row, {}};
}

}  // namespace

ParsedTarget parseTarget(std::string_view target) {
    const auto resource = pathAndQuery(target);
    if (!resource) {
        return {};
    }
    const std::size_t question = resource->find('?');
    const std::string_view path = resource->substr(0, question);
    // Copied into a string of its own, so the result does not point into `target`.
    const std::string query(question == std::string_view::npos ? ""
                                                               : resource->substr(question + 1));
    for (const PathRow& row : kPaths) {
        if (path == row.path) {
            return {row.kind, {}, {}, 0, query};
        }
    }
    // The front still looks for a web page asset under a NotFound target before it answers 404.
    if (path != kCheckPath) {
        return {};
    }
    if (question == std::string_view::npos) {
        return {TargetKind::BadQuery, {}, {}, 0, {}};
    }
    return parseCheckQuery(resource->substr(question + 1));
}

}  // namespace domainreg::service
