// Checks the port conversion against a reference model written from its rules alone: a
// regular expression for the accepted forms and plain arithmetic on the digits.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "transport/proxysettings.h"

namespace {

std::optional<std::int32_t> referencePort(const std::string& text) {
    static const std::regex kForm(" *([+-]?)(?:(\\$|x|X|0x|0X)([0-9A-Fa-f]+)|([0-9]+))");
    std::smatch match;
    if (!std::regex_match(text, match, kForm)) {
        return std::nullopt;
    }
    const bool negative = match[1] == "-";
    const bool hex = match[2].matched;
    std::string digits = hex ? match[3].str() : match[4].str();
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (hex) {
        if (digits.size() > 8) {
            return std::nullopt;  // more than 32 bits
        }
        std::uint32_t bits = digits.empty() ? 0 : std::stoul(digits, nullptr, 16);
        if (negative) {
            bits = ~bits + 1;
        }
        return static_cast<std::int32_t>(bits);
    }
    if (digits.size() > 10) {
        return std::nullopt;
    }
    const long long value = digits.empty() ? 0 : std::stoll(digits);
    const long long signedValue = negative ? -value : value;
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(signedValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64) {
        return 0;  // a port box text; longer ones add nothing but regex time
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (domainreg::convertPortText(text) != referencePort(text)) {
        std::abort();
    }

    // Applying the boxes: an empty port text keeps the port, any other sets it or 0.
    domainreg::ProxySettings settings{"proxy.example", 4321};
    domainreg::applyProxyBoxes(settings, text, text);
    const std::int32_t expected = text.empty() ? 4321 : referencePort(text).value_or(0);
    if (settings.port != expected || settings.host != text) {
        std::abort();
    }
    return 0;
}
