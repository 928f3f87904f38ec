/*
 * Builds canned RDAP replies, picks apart the requests a fake registry receives, and asks the
 * check service over HTTP. A client keeps one curl handle for its lifetime and points it at a new
 * answer for each question, which is what lets the connection be reused. The remaining helpers
 * write files, find an unused port and read a process's descriptor count and memory from /proc.
 */
#include "tests/support/checkservice.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>

#include "core/check.h"
#include "tests/support/rawserver.h"

namespace testing_support {

// Each extra header must bring its own "\r\n"; the one added after them is the blank line that
// ends the head. The length counts bytes, so non-ASCII text is framed correctly.
std::string rdapReply(int status, const std::string& body, const std::string& extraHeaders) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/rdap+json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

std::string domainObject(const std::string& ldhName) {
    return R"({"objectClassName":"domain","ldhName":")" + ldhName +
           R"(","status":["active"],"events":[]})";
}

// Takes what lies between the first two spaces. With no second space the rest is returned, and
// with no space at all the whole text, since npos + 1 wraps to 0.
std::string requestPath(const std::string& head) {
    const std::size_t start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

// "/rdap/domain/a.com" is cut to "a.com" and then to "a"; a query "a.com\r\n" has no slash and
// also gives "a".
std::string firstLabel(std::string name) {
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    return name.substr(0, name.find_first_of(".\r\n"));
}

std::string writeFile(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is flushed before
    // the path is returned. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

int closedPort() {
    RawServer probe;
    const int port = probe.port();
    probe.stop();
    return port;
}

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t collectRetryAfter(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string_view line(data, size * count);
    constexpr std::string_view kName = "retry-after: ";  // any case: a balancer may lower it
    // The length check comes first because the comparison reads kName.size() characters of the
    // line. Only the line is lowered, so kName must stay in lower case. "Retry-After: 7\r\n" gives
    // "7".
    if (line.size() > kName.size() &&
        std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        const std::string_view value = line.substr(kName.size());
        *static_cast<std::string*>(user) = value.substr(0, value.find('\r'));
    }
    return size * count;
}

}  // namespace

// Defined only here, which keeps libcurl out of the header. The client's constructor and
// destructor are in this file because unique_ptr needs the complete type there.
struct CheckClient::Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
};

CheckClient::CheckClient() : m_handle(std::make_unique<Handle>()) {}

CheckClient::~CheckClient() = default;

// The handle keeps its options between calls, and the data pointers refer to this call's answer,
// so both must be set anew before each transfer.
Answer CheckClient::ask(int port, const std::string& label, std::size_t row) {
    Answer answer;
    CURL* curl = m_handle->curl;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + domainreg::requestUrl(label, row, "");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectRetryAfter);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.retryAfter);
    // After a failed transfer the status stays 0, though the body may already hold a part.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    }
    return answer;
}

Answer ask(int port, const std::string& label, std::size_t row) {
    return CheckClient().ask(port, label, row);
}

ProcessUsage processUsage(pid_t pid) {
    ProcessUsage usage;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    int fds = 0;
    // For the calling process itself the count includes the descriptor this iterator holds open.
    // An error on opening or on the way leaves openFds at -1 rather than a partial count.
    for (std::filesystem::directory_iterator it(proc / "fd", error), end; !error && it != end;
         it.increment(error)) {
        ++fds;
    }
    if (!error) {
        usage.openFds = fds;
    }
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // stol skips the blanks and stops at the unit: "VmRSS:    1234 kB" gives 1234.
            usage.rssKiB = std::stol(line.substr(6));
        }
    }
    return usage;
}

}  // namespace testing_support
