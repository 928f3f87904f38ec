/*
 * Feeds raw Set-Cookie values into a CookieStore and checks the Cookie header it then builds for a
 * host, path and time. Each case starts with a fresh store, so nothing carries over from one case
 * to the next. The time is an argument of both store() and cookieHeader(), which lets expiry be
 * tested without waiting.
 */
#include <gtest/gtest.h>

#include "transport/cookiestore.h"

using namespace domainreg;

namespace {

constexpr std::string_view kHost = "check.service.example";
// The directory /cgi-bin counts as the path of a cookie that names none: in the ordering case d=4
// comes after c=3, which has that path, and before a=1 with "/".
constexpr std::string_view kPath = "/cgi-bin/Check.cgi?domain=abc&big5=n&com=yes";
// In seconds, and between the 1970 and 2070 dates used in the Expires cases.
constexpr std::int64_t kNow = 1'800'000'000;

}  // namespace

TEST(CookieStore, WhichCookiesAreSent) {
    struct Case {
        const char* name;
        std::vector<std::string> setCookies;
        std::string sent;  // Cookie header for the service request
    };
    // Several values in one case are stored in order, so a later one can replace or delete an
    // earlier one. Path is no part of a cookie's identity: a=2 replaces a=1 although their paths
    // differ. "ice.example" is a textual ending of kHost but does not start at a label, so it must
    // not match. The oversized value is two bytes over the limit because of "a=".
    const Case cases[] = {
        {"nothing stored", {}, ""},
        {"plain", {"sid=1"}, "sid=1"},
        {"attributes ignored in value", {"sid=1; HttpOnly; SameSite=Lax"}, "sid=1"},
        {"blanks around name and value", {"  sid =  1  "}, "sid=1"},
        {"more specific path first",
         {"a=1; Path=/", "b=2; Path=/cgi-bin/", "c=3; Path=/cgi-bin", "d=4"},
         "b=2; c=3; d=4; a=1"},
        {"path elsewhere", {"a=1; Path=/images"}, ""},
        {"path below the directory", {"a=1; Path=/cgi-bin/Check.cgi"}, ""},
        {"replaced by name and domain", {"a=1; Path=/", "a=2; Path=/cgi-bin"}, "a=2"},
        {"secure never over plain http", {"a=1; Secure", "b=2; secure"}, ""},
        {"empty value not sent", {"a="}, ""},
        {"no equals sign", {"justtext"}, ""},
        {"empty name", {"=1"}, ""},
        {"parent domain", {"a=1; Domain=service.example"}, "a=1"},
        {"parent domain with dot", {"a=1; Domain=.service.example"}, "a=1"},
        {"other domain refused", {"a=1; Domain=other.example"}, ""},
        {"sibling domain refused", {"a=1; Domain=www.service.example"}, ""},
        {"suffix trick refused", {"a=1; Domain=ice.example"}, ""},
        {"Max-Age=0 deletes", {"a=1", "a=2; Max-Age=0"}, ""},
        {"negative Max-Age deletes", {"a=1", "a=2; Max-Age=-5"}, ""},
        {"past Expires deletes", {"a=1", "a=2; Expires=Thu, 01 Jan 1970 00:00:01 GMT"}, ""},
        {"future Expires kept", {"a=1; Expires=Wed, 01 Jan 2070 00:00:00 GMT"}, "a=1"},
        {"Max-Age wins over Expires",
         {"a=1; Max-Age=100; Expires=Thu, 01 Jan 1970 00:00:01 GMT"},
         "a=1"},
        {"bad Expires ignored", {"a=1; Expires=soon"}, "a=1"},
        {"control bytes refused", {std::string("a=1\rX: y")}, ""},
        {"oversized refused", {"a=" + std::string(CookieStore::kMaxCookieBytes, 'v')}, ""},
    };
    for (const Case& c : cases) {
        CookieStore store;
        for (const std::string& setCookie : c.setCookies) {
            store.store(setCookie, kHost, kPath, kNow);
        }
        EXPECT_EQ(store.cookieHeader(kHost, kPath, kNow), c.sent) << c.name;
    }
}

TEST(CookieStore, CookiesExpireWithTime) {
    CookieStore store;
    store.store("short=1; Max-Age=10", kHost, kPath, kNow);
    store.store("long=2; Max-Age=1000", kHost, kPath, kNow);
    EXPECT_EQ(store.cookieHeader(kHost, kPath, kNow + 9), "short=1; long=2");
    // A cookie is already gone at the exact second its age is reached: Max-Age=10 still counts at
    // kNow + 9 but not at kNow + 10.
    EXPECT_EQ(store.cookieHeader(kHost, kPath, kNow + 10), "long=2");
    // size() takes no time, so this depends on the call above having dropped the expired cookie,
    // not just skipped it.
    EXPECT_EQ(store.size(), 1u);
}

TEST(CookieStore, NeverSentToAnotherHost) {
    CookieStore store;
    store.store("host=1", kHost, kPath, kNow);
    store.store("parent=2; Domain=service.example", kHost, kPath, kNow);
    EXPECT_EQ(store.cookieHeader("other.example", kPath, kNow), "");
    // A cookie without Domain stays with the exact host that set it, while one for the parent
    // domain also reaches sibling hosts.
    EXPECT_EQ(store.cookieHeader("www.service.example", kPath, kNow), "parent=2");
    EXPECT_EQ(store.cookieHeader("CHECK.service.example", kPath, kNow), "host=1; parent=2");
}

TEST(CookieStore, BoundedAgainstEndlessCookies) {
    CookieStore store;
    for (int i = 0; i < 10000; ++i) {
        // Every name is different, so no cookie replaces another and only the limit can hold the
        // count down.
        store.store("c" + std::to_string(i) + "=v", kHost, kPath, kNow);
    }
    EXPECT_EQ(store.size(), CookieStore::kMaxCookies);
    // The newest are kept.
    EXPECT_NE(store.cookieHeader(kHost, kPath, kNow).find("c9999=v"), std::string::npos);
    // The search text starts with "c", so "c10=v" or "c100=v" cannot match it by accident.
    EXPECT_EQ(store.cookieHeader(kHost, kPath, kNow).find("c0=v"), std::string::npos);
}
