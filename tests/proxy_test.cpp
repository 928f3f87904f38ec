// Checks through a real HTTP proxy (Debian's tinyproxy) to a scripted origin on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/check.h"
#include "core/gbk.h"
#include "tests/support/curlenv.h"
#include "tests/support/rawserver.h"
#include "transport/curlhttpclient.h"

extern char** environ;

using namespace domainreg;
using testing_support::okReply;
using testing_support::RawServer;

namespace {

const auto* const curlEnv =
    ::testing::AddGlobalTestEnvironment(new testing_support::CurlEnvironment);

int freeLoopbackPort() {
    RawServer probe;
    return probe.port();
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// tinyproxy in the foreground on a free 127.0.0.1 port, stopped with the object.
class TinyProxy {
public:
    TinyProxy() {
        m_dir = std::filesystem::temp_directory_path() /
                ("domainreg-tinyproxy-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        m_port = freeLoopbackPort();
        const auto conf = m_dir / "tinyproxy.conf";
        std::ofstream(conf) << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 10\n"
                            << "MaxClients 20\nLogLevel Critical\nDisableViaHeader Yes\n";
        const std::string confText = conf.string();
        const char* argv[] = {TINYPROXY_EXECUTABLE, "-d", "-c", confText.c_str(), nullptr};
        if (::posix_spawn(&m_pid, TINYPROXY_EXECUTABLE, nullptr, nullptr, const_cast<char**>(argv),
                          environ) != 0) {
            m_pid = 0;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!accepts(m_port) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ~TinyProxy() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(m_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    bool running() const { return m_pid > 0 && accepts(m_port); }
    std::string port() const { return std::to_string(m_port); }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = 0;
    int m_port = 0;
};

class RealProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_proxy = new TinyProxy; }
    static void TearDownTestSuite() { delete s_proxy; }
    void SetUp() override { ASSERT_TRUE(s_proxy->running()) << "tinyproxy did not start"; }

    CheckOutcome check(const std::string& label, const std::string& serviceBase) {
        return checkAvailability(client, label, 0, "127.0.0.1", s_proxy->port(), serviceBase);
    }

    static TinyProxy* s_proxy;
    RawServer origin;
    CurlHttpClient client{{std::chrono::seconds(5), {}}};
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
};

TinyProxy* RealProxyTest::s_proxy = nullptr;

}  // namespace

TEST_F(RealProxyTest, CheckReachesTheOriginThroughTheProxy) {
    origin.enqueue(
        okReply(std::string(gbk::kNotRegisteredMarker), "Set-Cookie: sid=5; Path=/\r\n"));
    origin.enqueue(okReply("taken"));
    EXPECT_EQ(check("ab cd", base).verdict, CheckVerdict::NotRegistered);
    EXPECT_EQ(check("\xD6\xD0\xCE\xC4", base).verdict, CheckVerdict::Registered);

    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& first = requests[0].bytes;
    EXPECT_EQ(first.rfind("GET /cgi-bin/Check.cgi?domain=ab%20cd&big5=n&com=yes HTTP/1.", 0), 0u)
        << first;
    EXPECT_NE(first.find("Host: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(first.find("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"),
              std::string::npos);
    EXPECT_EQ(first.find("Cookie:"), std::string::npos);
    const std::string& second = requests[1].bytes;
    EXPECT_EQ(
        second.rfind("GET /cgi-bin/Check.cgi?domain=\xD6\xD0\xCE\xC4&big5=n&com=yes HTTP/1.", 0),
        0u)
        << second;
    EXPECT_NE(second.find("Cookie: sid=5\r\n"), std::string::npos) << second;
}

TEST_F(RealProxyTest, ProxyErrorReplyIsAQueryErrorAndTheNextCheckWorks) {
    const std::string deadBase = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    const CheckOutcome failed = check("abc", deadBase);
    EXPECT_EQ(failed.verdict, CheckVerdict::QueryFailed);
    EXPECT_EQ(failed.fetch.error, FetchError::BadStatus) << failed.fetch.detail;

    origin.enqueue(okReply("taken"));
    EXPECT_EQ(check("abc", base).verdict, CheckVerdict::Registered);
}
