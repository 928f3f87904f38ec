/*
 * Checks one name by a single HTTP request and turns the reply into a verdict and a GBK result
 * line. checkAvailability() drives it: the client streams the body into a ScanningSink, which
 * searches for the marker without storing the page, and the marker's presence decides the verdict.
 */
#include "core/check.h"

#include "core/gbk.h"
#include "core/markerscanner.h"
#include "core/suffixtable.h"

namespace domainreg {

namespace {

// Every byte listed here is below 0x40 or is 0x7F. The second byte of a GBK character is neither,
// so escaping byte by byte cannot split one.
bool needsEscape(unsigned char byte) {
    if (byte <= 0x20 || byte == 0x7F) {
        return true;
    }
    switch (byte) {
        case '#':
        case '%':
        case '&':
        case '+':
        case '=':
        case '?':
            return true;
        default:
            return false;
    }
}

class ScanningSink final : public BodySink {
public:
    void append(std::string_view piece) override { m_scanner.feed(piece); }
    const MarkerScanner& scanner() const { return m_scanner; }

private:
    MarkerScanner m_scanner{gbk::kNotRegisteredMarker};
};

}  // namespace

std::string resultLine(std::string_view label, std::size_t row, CheckVerdict verdict) {
    std::string_view text;
    switch (verdict) {
        case CheckVerdict::Registered:
            text = gbk::kRegisteredText;
            break;
        case CheckVerdict::NotRegistered:
            text = gbk::kNotRegisteredText;
            break;
        case CheckVerdict::QueryFailed:
            text = gbk::kQueryFailedText;
            break;
    }
    std::string line;
    line.reserve(label.size() + 8 + text.size());
    line.append(label).append(".").append(DisplaySuffix(row)).append(text);
    return line;
}

std::string encodeLabel(std::string_view label) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(label.size());
    for (const char c : label) {
        // char may be signed; without the cast a GBK byte would be negative and give a wrong index
        // into kHex. An & (0x26) becomes %26, so a&b is sent as a%26b.
        const auto byte = static_cast<unsigned char>(c);
        if (needsEscape(byte)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string requestUrl(std::string_view label, std::size_t row, std::string_view serviceBase) {
    std::string url;
    url.append(serviceBase)
        .append("/cgi-bin/Check.cgi?domain=")
        .append(encodeLabel(label))
        .append("&big5=n&")
        .append(ServiceKey(row))
        .append("=yes");
    return url;
}

CheckOutcome checkAvailability(HttpClient& client, std::string_view label, std::size_t row,
                               std::string_view proxyHost, std::string_view proxyPort,
                               std::string_view serviceBase) {
    client.applyProxy(proxyHost, proxyPort);
    // Made anew for each check, because a scanner that has found the marker stays in that state.
    ScanningSink sink;
    FetchResult fetch = client.get(requestUrl(label, row, serviceBase), sink);
    // An empty answer is no verdict: a successful reply without a body counts as a failure.
    if (fetch.ok() && sink.scanner().bytesSeen() == 0) {
        fetch = {FetchError::BrokenReply, "empty reply body"};
    }
    // Stays QueryFailed unless the fetch succeeded with a body. Then the marker means
    // NotRegistered, and a body without it counts as Registered.
    CheckVerdict verdict = CheckVerdict::QueryFailed;
    if (fetch.ok()) {
        verdict = sink.scanner().found() ? CheckVerdict::NotRegistered : CheckVerdict::Registered;
    }
    return {verdict, resultLine(label, row, verdict), std::move(fetch)};
}

}  // namespace domainreg
