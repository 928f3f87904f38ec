#include "service/headerrules.h"

#include <algorithm>

#include "core/asciitext.h"

namespace domainreg::service {

namespace {

// RFC 9110's tchar.
bool isTokenChar(char c) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

bool is(std::string_view name, std::string_view wanted) {
    return equalsIgnoringAsciiCase(name, wanted);
}

}  // namespace

std::optional<std::string> headerFault(std::span<const HeaderLine> lines) {
    int hosts = 0;
    std::optional<std::string_view> length;
    bool transferEncoding = false;
    for (const auto& [name, value] : lines) {
        if (!isToken(name)) {
            return "a malformed header line";
        }
        if (is(name, "Host")) {
            if (++hosts > 1) {
                return "two Host headers";
            }
            if (value.find_first_of(" \t") != std::string_view::npos) {
                return "a blank in the Host header";
            }
        } else if (is(name, "Content-Length")) {
            if (length && *length != value) {
                return "two different Content-Length headers";
            }
            length = value;
        } else if (is(name, "Transfer-Encoding")) {
            transferEncoding = true;
        }
    }
    if (length && transferEncoding) {
        return "Content-Length with Transfer-Encoding";
    }
    return std::nullopt;
}

bool crossSite(std::optional<std::string_view> secFetchSite) {
    return secFetchSite && is(*secFetchSite, "cross-site");
}

}  // namespace domainreg::service
