// Feeds the cookie store Set-Cookie values, one a line, with the clock moving on, and checks
// that it stays bounded and only ever yields a well-formed Cookie value made of pairs that
// came from cookies not marked secure.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "transport/cookiestore.h"

namespace {

using domainreg::CookieStore;

constexpr std::string_view kHost = "check.service.example";
constexpr std::string_view kPath = "/cgi-bin/Check.cgi?domain=abc&big5=n&com=yes";

using Pair = std::pair<std::string, std::string>;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool isSecureAttribute(std::string_view attribute) {
    const std::string_view name = trim(attribute.substr(0, attribute.find('=')));
    if (name.size() != 6) {
        return false;
    }
    for (std::size_t i = 0; i < 6; ++i) {
        const char c = name[i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != "secure"[i]) {
            return false;
        }
    }
    return true;
}

// The name and value a Set-Cookie line offers, unless it marks the cookie secure.
std::optional<Pair> plainPair(std::string_view line) {
    std::size_t semicolon = line.find(';');
    const std::string_view pair = line.substr(0, semicolon);
    while (semicolon != std::string_view::npos) {
        const std::size_t next = line.find(';', semicolon + 1);
        if (isSecureAttribute(line.substr(semicolon + 1, next - semicolon - 1))) {
            return std::nullopt;
        }
        semicolon = next;
    }
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    return Pair(trim(pair.substr(0, eq)), trim(pair.substr(eq + 1)));
}

void checkHeader(const std::string& header, const std::set<Pair>& offered) {
    std::size_t count = 0;
    for (std::size_t start = 0; start < header.size(); ++count) {
        std::size_t end = header.find("; ", start);
        end = end == std::string::npos ? header.size() : end;
        const std::string_view pair = std::string_view(header).substr(start, end - start);
        start = end + 2;
        for (const char c : pair) {
            const auto byte = static_cast<unsigned char>(c);
            require(byte >= 0x20 && byte != 0x7F);
        }
        const std::size_t eq = pair.find('=');
        require(eq != std::string_view::npos && eq > 0 && eq + 1 < pair.size());
        require(offered.count(Pair(pair.substr(0, eq), pair.substr(eq + 1))) == 1);
    }
    require(count <= CookieStore::kMaxCookies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CookieStore store;
    std::int64_t now = 1'800'000'000;
    std::set<Pair> offered;  // pairs from lines that did not mark their cookie secure
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('\n', start);
        end = end == std::string_view::npos ? input.size() : end;
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (const auto pair = plainPair(line)) {
            offered.insert(*pair);
        }
        store.store(line, kHost, kPath, now);
        require(store.size() <= CookieStore::kMaxCookies);
        now += static_cast<unsigned char>(line.empty() ? 0 : line.back()) * 97;
        checkHeader(store.cookieHeader(kHost, kPath, now), offered);
    }
    // Nothing set by this host goes to an unrelated one.
    require(store.cookieHeader("unrelated.test", kPath, now).empty());
    return 0;
}
