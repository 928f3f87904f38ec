// Any label yields one request line of exactly three parts whose query holds exactly the three
// parameters, the label coming back unchanged from the first one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/suffixtable.h"
#include "transport/url.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Keeps empty parts, so n separators give n + 1 parts: "a  b" split at spaces gives "a", "" and
// "b". The counts required below depend on this, since a stray separator shows up as an extra
// part. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        // For the last part, end is npos and the length is far too large; substr cuts it to what
        // is left.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;  // the encoding writes upper-case hex only
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be present, so a text ending in "%4" aborts. "%C4" gives 12 * 16 + 4 =
        // 196, the byte 0xC4.
        require(i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0);
        out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
        i += 2;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the row and the rest is the label, which may be empty or hold any
    // bytes.
    const std::size_t row = data[0] % domainreg::kSuffixCount;
    const std::string_view label(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::string url = domainreg::requestUrl(label, row, "http://check.service.example");
    const auto parts = domainreg::splitHttpUrl(url);
    require(parts.has_value());
    require(parts->host == "check.service.example" && parts->port == 80);

    // The request line as the client sends it, directly and through a proxy.
    for (const std::string& target : {parts->pathAndQuery, parts->origin() + parts->pathAndQuery}) {
        const std::string requestLine = "GET " + target + " HTTP/1.1";
        for (const char c : requestLine) {
            const auto byte = static_cast<unsigned char>(c);
            // Spaces pass here because the line has two of its own; the word count below catches
            // one that came from the label.
            require(byte > 0x20 || c == ' ');
            require(byte != 0x7F && c != '#');
        }
        const auto words = split(requestLine, ' ');
        require(words.size() == 3 && words[0] == "GET" && words[2] == "HTTP/1.1");
    }

    const std::string_view target = parts->pathAndQuery;
    const std::size_t question = target.find('?');
    // A target without '?' could pass this line, but question + 1 then wraps to 0 and the
    // parameter count fails.
    require(target.substr(0, question) == "/cgi-bin/Check.cgi");
    const auto parameters = split(target.substr(question + 1), '&');
    require(parameters.size() == 3);
    for (const std::string_view parameter : parameters) {
        // An '=' or '&' left unescaped in the label would change one of these counts.
        require(split(parameter, '=').size() == 2);
    }
    require(parameters[0].starts_with("domain="));
    require(percentDecode(parameters[0].substr(7)) == label);
    require(parameters[1] == "big5=n");
    require(parameters[2] == std::string(domainreg::ServiceKey(row)) + "=yes");
    return 0;
}
