// Feeds the reply header handling the lines of an arbitrary reply head, as curl would hand
// them over, and checks its decisions against the rules it must keep.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/cookiestore.h"
#include "transport/replyheaders.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    domainreg::CookieStore cookies;
    domainreg::ReplyHeaders headers(cookies, "check.service.example",
                                    "/cgi-bin/Check.cgi?domain=abc&big5=n&com=yes");
    bool going = true;
    for (std::size_t start = 0; start < input.size() && going;) {
        std::size_t end = input.find('\n', start);
        end = end == std::string_view::npos ? input.size() : end + 1;
        const std::string_view line = input.substr(start, end - start);
        start = end;
        // Only the line end ("\n", "\r\n") is not counted against the limit.
        std::string_view body = line;
        if (body.ends_with('\n')) {
            body.remove_suffix(1);
        }
        if (body.ends_with('\r')) {
            body.remove_suffix(1);
        }
        const bool longLine = body.size() > domainreg::ReplyHeaders::kMaxLineLength;
        going = headers.onLine(line, 1'800'000'000);
        require(going == headers.failure().ok());
        if (longLine) {
            require(!going && headers.failure().error == domainreg::FetchError::LineTooLong);
        }
        require(cookies.size() <= domainreg::CookieStore::kMaxCookies);
    }
    if (headers.done()) {
        // Only a final 2xx reply lets the body be read.
        require(headers.status() >= 200 && headers.status() <= 299);
        require(headers.failure().ok());
    }
    if (!going) {
        // Once failed, it stays failed.
        require(!headers.onLine("HTTP/1.1 200 OK\r\n", 0) && !headers.done());
    }
    return 0;
}
