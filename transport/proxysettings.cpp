/*
 * Turns the two proxy texts into a host and a port number, and tests separately whether a host
 * text is usable. applyProxyBoxes stores the host unchecked and takes whatever signed 32-bit
 * number convertPortText yields, so a caller must still run isPlainHostName and check the port
 * range before connecting.
 */
#include "transport/proxysettings.h"

namespace domainreg {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::optional<std::int32_t> convertPortText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::string_view rest = text.substr(i);
    bool hex = false;
    // A leading zero alone does not select hexadecimal: "0x1F" and "x1F" give 31, while "010"
    // takes the decimal path and gives 10.
    if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
        rest.remove_prefix(1);
        hex = true;
    } else if (rest.starts_with("0x") || rest.starts_with("0X")) {
        rest.remove_prefix(2);
        hex = true;
    }
    if (rest.empty()) {
        return std::nullopt;
    }

    if (hex) {
        std::uint32_t value = 0;
        for (const char c : rest) {
            const int digit = hexValue(c);
            // A value above 0x0FFFFFFF already uses its top four bits, which the shift would push
            // out. Leading zeros cost nothing, so "$000000001" still parses.
            if (digit < 0 || value > 0x0FFFFFFFu) {
                return std::nullopt;
            }
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        // Any 32-bit pattern is a signed value; the sign negates it with wrap-around.
        if (negative) {
            value = 0u - value;
        }
        return static_cast<std::int32_t>(value);
    }

    // The negative side reaches one further: "-2147483648" parses, "2147483648" does not. Testing
    // after each digit keeps the 64-bit value from overflowing on long input.
    const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    std::uint64_t value = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit) {
            return std::nullopt;
        }
    }
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(value)
                                              : static_cast<std::int64_t>(value));
}

void applyProxyBoxes(ProxySettings& settings, std::string_view hostText,
                     std::string_view portText) {
    settings.host.assign(hostText);
    if (!portText.empty()) {
        settings.port = convertPortText(portText).value_or(0);
    }
}

bool isPlainHostName(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    std::size_t labelLength = 0;
    for (const char c : text) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            if (labelLength == 0) {
                return false;
            }
            labelLength = 0;
        } else if (alnum || c == '-') {
            if (++labelLength > 63) {
                return false;
            }
        } else {
            return false;
        }
    }
    // A final dot leaves labelLength at 0, so "a.b." passes by its size; a lone "." has already
    // failed in the loop.
    return labelLength > 0 || text.size() > 1;  // one trailing dot is allowed
}

}  // namespace domainreg
