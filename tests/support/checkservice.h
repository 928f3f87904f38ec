#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

// Pieces the check service's tests share: RDAP replies as a fake registry sends them, what a
// fake saw asked, and the service's own answer to a check as the window's request asks it.

// An RDAP reply with a Content-Length body.
std::string rdapReply(int status, const std::string& body, const std::string& extraHeaders = {});
// A domain object naming `ldhName`.
std::string domainObject(const std::string& ldhName);
// The path of an HTTP request head ("GET /rdap/domain/a.com HTTP/1.1").
std::string requestPath(const std::string& head);
// The first label of the name an RDAP path or a WHOIS query asks for.
std::string firstLabel(std::string name);
// Writes `text` to `path`; returns the path.
std::string writeFile(const std::filesystem::path& path, const std::string& text);
// A loopback port nothing listens on.
int closedPort();

struct Answer {
    long status = 0;  // 0: no answer at all
    std::string body;
    std::string retryAfter;
};

// Asks the service on 127.0.0.1:`port` to check `label` under the suffix table's row `row`,
// as the window does. One client keeps its connection open across checks.
class CheckClient {
public:
    CheckClient();
    ~CheckClient();
    CheckClient(const CheckClient&) = delete;
    CheckClient& operator=(const CheckClient&) = delete;

    Answer ask(int port, const std::string& label, std::size_t row);

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

// One check on a connection of its own.
Answer ask(int port, const std::string& label, std::size_t row);

// What a process holds now, read from /proc: open descriptors and resident memory.
struct ProcessUsage {
    int openFds = -1;
    long rssKiB = -1;
};
ProcessUsage processUsage(pid_t pid);

}  // namespace testing_support
