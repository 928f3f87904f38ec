#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace domainreg {

// The proxy as entered in the window. A proxy is used exactly when `host` is not empty.
struct ProxySettings {
    std::string host;
    std::int32_t port = 0;
};

// Reads a port box text as a signed 32-bit number: leading blanks, one optional sign, then
// decimal digits or hexadecimal digits after "$", "x", "X", "0x" or "0X"; nothing after the
// digits. Hexadecimal values are 32-bit patterns read as signed. nullopt when it does not parse.
std::optional<std::int32_t> convertPortText(std::string_view text);

// Copies the proxy boxes into `settings`: the host text as it stands; the port converted
// (0 when it does not parse) unless its box is empty, which keeps the previous port.
void applyProxyBoxes(ProxySettings& settings, std::string_view hostText, std::string_view portText);

// True for a plain DNS host name or IPv4 address: letters, digits, '-' and '.', no empty
// label. Anything else (blanks, "host:port", "user@host", a scheme, a path) is refused so
// that the proxy box can never smuggle options into the connection string.
bool isPlainHostName(std::string_view text);

}  // namespace domainreg
