#include "service/apirequest.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/asciitext.h"
#include "registry/text/jsonsax.h"
#include "service/checkrequest.h"

namespace domainreg::service {

namespace {

// The newline is not in the set: the bulk reader splits on it before trimming, and the '\r' of a
// CRLF ending falls away here.
std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Reads a flat JSON array of strings, stopping at the first thing that is not one or at the
// name past `maxNames`.
struct NameArraySax : registry::DepthLimitedSax {
    // Must be set before the parse, since `string` writes through it.
    std::vector<std::string>* names = nullptr;
    std::size_t maxNames = 0;
    bool sawArray = false;
    bool notStrings = false;
    bool tooMany = false;

    // Returning false stops the parse, so `saxParse` fails as it does on broken JSON; the flag is
    // what tells the two apart afterwards.
    bool refuse() {
        notStrings = true;
        return false;
    }
    bool null() { return refuse(); }
    bool boolean(bool) { return refuse(); }
    bool number_integer(json::number_integer_t) { return refuse(); }
    bool number_unsigned(json::number_unsigned_t) { return refuse(); }
    bool number_float(json::number_float_t, const std::string&) { return refuse(); }
    bool binary(json::binary_t&) { return refuse(); }
    bool start_object(std::size_t) { return refuse(); }
    bool string(std::string& value) {
        if (depth != 1) {
            return refuse();
        }
        // Tested before the append: with `maxNames` 2, the third string finds two names held and
        // stops the parse, so a list of exactly the limit passes.
        if (names->size() == maxNames) {
            tooMany = true;
            return false;
        }
        names->push_back(std::move(value));
        return true;
    }
    bool start_array(std::size_t) {
        // Only the outermost array is taken; `[["a"]]` is refused at its second bracket.
        if (depth != 0) {
            return refuse();
        }
        sawArray = true;
        ++depth;
        return true;
    }
};

// `names` comes back empty, so names read before the refusal are dropped with the rest of the
// body.
BulkBody refused(unsigned status, std::string error) {
    return {{}, status, std::move(error)};
}

BulkBody tooManyNames(std::size_t maxNames) {
    return refused(413, "over " + std::to_string(maxNames) + " names");
}

}  // namespace

// The '&' is looked for before decoding, so an encoded "%26" stays part of the value. "name="
// alone gives an empty string rather than nullopt, and `resolve` then refuses it as an empty name.
std::optional<std::string> nameParameter(std::string_view query) {
    constexpr std::string_view kKey = "name=";
    if (!query.starts_with(kKey) || query.find('&') != std::string_view::npos) {
        return std::nullopt;
    }
    return percentDecode(query.substr(kKey.size()));
}

BodyType bodyTypeFor(std::string_view contentType, std::string_view body) {
    if (startsWithIgnoringAsciiCase(contentType, "application/json")) {
        return BodyType::Json;
    }
    if (startsWithIgnoringAsciiCase(contentType, "text/plain")) {
        return BodyType::Lines;
    }
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && (body[first] == '[' || body[first] == '{')
               ? BodyType::Json
               : BodyType::Lines;
}

BulkBody readBulkBody(std::string_view body, BodyType type, std::size_t maxNames) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return refused(400, "the body is empty: send a JSON array of names or one name per line");
    }
    // Comes before the UTF-8 check, so that check reads 1 MiB at most.
    if (body.size() > kMaxBulkBody) {
        return refused(413, "the body is over 1 MiB");
    }
    if (!isUtf8(body)) {
        return refused(400, "the body is not UTF-8");
    }
    BulkBody read;
    if (type == BodyType::Json) {
        NameArraySax sax;
        sax.names = &read.names;
        sax.maxNames = maxNames;
        const bool parsed = registry::saxParse(body, sax);
        // The flags are looked at before `parsed`, which is false as well when a handler stopped
        // the parse; testing it first would call a long or mixed list invalid JSON.
        if (sax.tooMany) {
            return tooManyNames(maxNames);
        }
        if (sax.notStrings || (parsed && !sax.sawArray)) {
            return refused(400, "the body is not a JSON array of strings");
        }
        if (!parsed) {
            return refused(400, "the body is not valid JSON");
        }
    } else {
        for (std::size_t start = 0; start < body.size();) {
            // Without a further newline `find` gives npos, which `min` turns into the body's end.
            // In "a.com\r\nb.com" the first line ends at 6 and the next starts at 7.
            const std::size_t end = std::min(body.find('\n', start), body.size());
            const std::string_view line = trimmed(body.substr(start, end - start));
            start = end + 1;
            if (line.empty()) {
                continue;
            }
            // Blank lines were skipped above and do not count towards the limit.
            if (read.names.size() == maxNames) {
                return tooManyNames(maxNames);
            }
            read.names.emplace_back(line);
        }
    }
    // Only an empty JSON array comes this far without names: a body of lines was seen to hold a
    // non-blank byte.
    if (read.names.empty()) {
        return refused(400, "the body holds no names");
    }
    return read;
}

AccessPolicy::AccessPolicy(std::string listenAddress, std::vector<std::string> allowedHosts,
                           std::vector<std::string> allowedOrigins)
    : m_origins(std::move(allowedOrigins)) {
    m_hosts.push_back(asciiLowered(listenAddress));
    // The last colon is the port's, also in "[::1]:8341", which adds "localhost:8341".
    const std::size_t colon = listenAddress.rfind(':');
    if (colon != std::string::npos) {
        m_hosts.push_back("localhost" + listenAddress.substr(colon));
    }
    for (const std::string& host : allowedHosts) {
        m_hosts.push_back(asciiLowered(host));
    }
}

bool AccessPolicy::hostAllowed(std::string_view host) const {
    const std::string lowered = asciiLowered(host);
    // "name:port" without the port, unless the colon belongs to an IPv6 literal.
    const std::size_t colon = lowered.rfind(':');
    const std::size_t bracket = lowered.rfind(']');
    const std::string bare =
        colon != std::string::npos && (bracket == std::string::npos || colon > bracket)
            ? lowered.substr(0, colon)
            : lowered;
    return std::any_of(m_hosts.begin(), m_hosts.end(), [&](const std::string& allowed) {
        return allowed == lowered || allowed == bare;
    });
}

AccessDecision AccessPolicy::decide(std::optional<std::string_view> host,
                                    std::optional<std::string_view> origin) const {
    if (!host || !hostAllowed(*host)) {
        return {421,
                "this service does not answer for the host " +
                    std::string(host ? host->substr(0, 100) : "(none)"),
                {}};
    }
    if (!origin || equalsIgnoringAsciiCase(*origin, "http://" + std::string(*host))) {
        return {};
    }
    for (const std::string& allowed : m_origins) {
        if (equalsIgnoringAsciiCase(*origin, allowed)) {
            return {0, {}, allowed};
        }
    }
    return {403,
            "requests from the origin " + std::string(origin->substr(0, 100)) + " are not allowed",
            {}};
}

}  // namespace domainreg::service
