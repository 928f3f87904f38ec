// Checks through a real HTTP proxy (Debian's tinyproxy) to a scripted origin on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "core/check.h"
#include "core/gbk.h"
#include "tests/support/curlenv.h"
#include "tests/support/rawserver.h"
#include "tests/support/tinyproxy.h"
#include "transport/curlhttpclient.h"

using namespace domainreg;
using testing_support::freeLoopbackPort;
using testing_support::okReply;
using testing_support::RawServer;
using testing_support::TinyProxy;

namespace {

// The initialiser runs before main, so the environment is registered before the tests start;
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const curlEnv =
    ::testing::AddGlobalTestEnvironment(new testing_support::CurlEnvironment);

class RealProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_proxy = new TinyProxy; }
    static void TearDownTestSuite() { delete s_proxy; }
    // The proxy is shared by the whole suite, so each test checks it again; a failed assertion
    // here makes GoogleTest skip the test body.
    void SetUp() override { ASSERT_TRUE(s_proxy->running()) << "tinyproxy did not start"; }

    CheckOutcome check(const std::string& label, const std::string& serviceBase) {
        return checkAvailability(client, label, 0, "127.0.0.1", s_proxy->port(), serviceBase);
    }

    static TinyProxy* s_proxy;
    // GoogleTest builds a new fixture per test, so queued replies start empty. Keep this above
    // base, whose initialiser reads the port.
    RawServer origin;
    CurlHttpClient client{{std::chrono::seconds(5), {}}};
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
};

TinyProxy* RealProxyTest::s_proxy = nullptr;

}  // namespace

TEST_F(RealProxyTest, CheckReachesTheOriginThroughTheProxy) {
    // Replies are queued in the order of the checks: the body with the marker gives NotRegistered,
    // the one without it Registered.
    origin.enqueue(
        okReply(std::string(gbk::kNotRegisteredMarker), "Set-Cookie: sid=5; Path=/\r\n"));
    origin.enqueue(okReply("taken"));
    EXPECT_EQ(check("ab cd", base).verdict, CheckVerdict::NotRegistered);
    EXPECT_EQ(check("\xD6\xD0\xCE\xC4", base).verdict, CheckVerdict::Registered);

    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& first = requests[0].bytes;
    // Searching backwards from position 0 makes this a prefix test, and stopping after "HTTP/1."
    // accepts either minor version.
    EXPECT_EQ(first.rfind("GET /cgi-bin/Check.cgi?domain=ab%20cd&big5=n&com=yes HTTP/1.", 0), 0u)
        << first;
    EXPECT_NE(first.find("Host: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(first.find("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"),
              std::string::npos);
    EXPECT_EQ(first.find("Cookie:"), std::string::npos);
    const std::string& second = requests[1].bytes;
    // The high bytes of the label arrive unescaped, whereas the space in the first label became
    // %20.
    EXPECT_EQ(
        second.rfind("GET /cgi-bin/Check.cgi?domain=\xD6\xD0\xCE\xC4&big5=n&com=yes HTTP/1.", 0),
        0u)
        << second;
    EXPECT_NE(second.find("Cookie: sid=5\r\n"), std::string::npos) << second;
}

TEST_F(RealProxyTest, ProxyErrorReplyIsAQueryErrorAndTheNextCheckWorks) {
    // The proxy itself is reachable and answers with an error status, hence BadStatus below and
    // not a connection error.
    const std::string deadBase = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    const CheckOutcome failed = check("abc", deadBase);
    EXPECT_EQ(failed.verdict, CheckVerdict::QueryFailed);
    EXPECT_EQ(failed.fetch.error, FetchError::BadStatus) << failed.fetch.detail;

    origin.enqueue(okReply("taken"));
    EXPECT_EQ(check("abc", base).verdict, CheckVerdict::Registered);
}
