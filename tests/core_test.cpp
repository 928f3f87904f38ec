/*
 * Tests the path from a typed label to a verdict line: building the request URL, scanning the
 * reply for the GBK marker and composing the text shown. A scripted client stands in for the
 * network, so a test decides how the body is cut into pieces and whether the request fails.
 * Expected Chinese texts are written in UTF-8 and converted by iconv, which checks the program's
 * GBK constants against an independent source. The marker scanner is also tested directly, with
 * std::string_view::find as the reference.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "core/check.h"
#include "core/gbk.h"
#include "core/markerscanner.h"
#include "core/suffixtable.h"

using namespace domainreg;

namespace {

// Converts UTF-8 text of this file to another encoding with the C library's iconv.
std::string encode(const std::string& utf8, const char* to) {
    iconv_t cd = iconv_open(to, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
    // iconv takes a pointer to non-const input, so it works on a copy.
    std::string in = utf8;
    // Four output bytes per input byte is ample: a Chinese character takes three bytes in UTF-8
    // and two in GBK or Big5.
    std::string out(in.size() * 4, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    size_t inLeft = in.size();
    size_t outLeft = out.size();
    EXPECT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    // iconv lowers outLeft by what it wrote, so the difference is the real length. The marker has
    // 24 bytes in UTF-8, which gives a 96 byte buffer with 80 left over, hence 16.
    out.resize(out.size() - outLeft);
    return out;
}

std::string toGbk(const std::string& utf8) {
    return encode(utf8, "GBK");
}

// An in-memory client that hands the check a body in chosen pieces, or a failure.
class ScriptedClient final : public HttpClient {
public:
    std::vector<std::string> pieces;
    // Returned after all pieces are delivered, so a test can combine a complete body with an
    // error. The default value counts as success.
    FetchResult result;
    // Owned strings, because the arguments arrive as views and the tests read them after the call
    // has ended.
    std::string host, port, url;

    void applyProxy(std::string_view h, std::string_view p) override {
        host = h;
        port = p;
    }
    FetchResult get(std::string_view u, BodySink& body) override {
        url = u;
        for (const std::string& piece : pieces) {
            body.append(piece);
        }
        return result;
    }
};

}  // namespace

TEST(SuffixTable, RowsInRadioOrder) {
    struct Row {
        std::size_t index;
        std::string_view key, suffix;
    };
    constexpr Row rows[] = {
        {0, "com", "com"},      {1, "net", "net"},      {2, "org", "org"},
        {3, "comcn", "com.cn"}, {4, "netcn", "net.cn"}, {5, "orgcn", "org.cn"},
        {6, "govcn", "gov.cn"}, {7, "info", "info"},    {8, "biz", "biz"},
        {9, "tv", "tv"},        {10, "cc", "cc"},       {11, "cn", "cn"},
        {12, "name", "name"},
    };
    // Stops the test on a mismatch, before the loop uses the row numbers as indexes.
    ASSERT_EQ(kSuffixCount, std::size(rows));
    for (const Row& row : rows) {
        EXPECT_EQ(ServiceKey(row.index), row.key) << row.index;
        EXPECT_EQ(DisplaySuffix(row.index), row.suffix) << row.index;
    }
}

TEST(FixedTexts, AreTheGbkBytesOfTheChineseTexts) {
    EXPECT_EQ(gbk::kNotRegisteredMarker, toGbk("未被注册的域名："));
    // Eight characters of two bytes each, counting the full-width colon. The body cases below that
    // cut the marker at byte 15 rely on this length.
    EXPECT_EQ(gbk::kNotRegisteredMarker.size(), 16u);
    EXPECT_EQ(gbk::kNotRegisteredText, toGbk("未被注册。"));
    EXPECT_EQ(gbk::kRegisteredText, toGbk("已注册。"));
    EXPECT_EQ(gbk::kQueryFailedText, toGbk(":查询出错!"));
}

TEST(RequestUrl, ComposesServiceQueryWithSafeLabel) {
    struct Case {
        std::string label;
        std::size_t row;
        std::string query;  // after "?domain="
    };
    // Blanks, control bytes and characters with a meaning in a URL or query are escaped, including
    // "%" itself, so "a%b" becomes "a%25b". GBK bytes go out raw. The label with a zero byte needs
    // its explicit length, or the string would end after "a".
    const Case cases[] = {
        {"abc", 3, "abc&big5=n&comcn=yes"},
        {"abc", 0, "abc&big5=n&com=yes"},
        {"abc.com", 0, "abc.com&big5=n&com=yes"},
        {"ab cd", 12, "ab%20cd&big5=n&name=yes"},
        {"a#b", 11, "a%23b&big5=n&cn=yes"},
        {"a%b&c=d?e+f", 0, "a%25b%26c%3Dd%3Fe%2Bf&big5=n&com=yes"},
        {std::string("a\r\nX: y\x01\x7F\t"), 0, "a%0D%0AX:%20y%01%7F%09&big5=n&com=yes"},
        {std::string("a\0b", 3), 0, "a%00b&big5=n&com=yes"},
        {toGbk("中文域名"), 6, toGbk("中文域名") + "&big5=n&govcn=yes"},
        {"-_.~!$'()*,;:@/", 0, "-_.~!$'()*,;:@/&big5=n&com=yes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requestUrl(c.label, c.row, "http://svc.example"),
                  "http://svc.example/cgi-bin/Check.cgi?domain=" + c.query)
            << c.label;
    }
}

TEST(ResultLine, ThreeVerdicts) {
    EXPECT_EQ(resultLine("abc", 0, CheckVerdict::NotRegistered), toGbk("abc.com未被注册。"));
    EXPECT_EQ(resultLine("abc", 0, CheckVerdict::Registered), toGbk("abc.com已注册。"));
    EXPECT_EQ(resultLine("abc", 0, CheckVerdict::QueryFailed), toGbk("abc.com:查询出错!"));
    // The suffix is appended even if the label already ends in it, matching the request, which
    // also sends "abc.com" unchanged.
    EXPECT_EQ(resultLine("abc.com", 0, CheckVerdict::Registered), toGbk("abc.com.com已注册。"));
    // The line shows the label as typed; only the URL carries the escaped form.
    EXPECT_EQ(resultLine("a#b", 3, CheckVerdict::Registered), toGbk("a#b.com.cn已注册。"));
    EXPECT_EQ(resultLine(toGbk("中文"), 11, CheckVerdict::NotRegistered),
              toGbk("中文.cn未被注册。"));
}

TEST(Check, VerdictFromReplyBody) {
    const std::string marker(gbk::kNotRegisteredMarker);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        CheckVerdict verdict;
    };
    // Only the exact GBK bytes count, in one unbroken run, though piece borders may fall inside
    // it. Any other non-empty body means registered, and a body without a single byte is a failed
    // query even when the request succeeded. The five CE bytes repeat the marker's first byte, so
    // a false start directly precedes the real one.
    const Case cases[] = {
        {"marker alone", {marker}, CheckVerdict::NotRegistered},
        {"marker several times", {marker + "x" + marker + marker}, CheckVerdict::NotRegistered},
        {"marker mid-line",
         {"<p>" + toGbk("域名abc.com是") + marker + "abc.com</p>\n"},
         CheckVerdict::NotRegistered},
        {"marker at the very end of many pieces",
         {std::string(70000, 'a'), std::string(5, '\xCE'), marker},
         CheckVerdict::NotRegistered},
        {"no marker", {"<html>taken</html>"}, CheckVerdict::Registered},
        {"half-width colon", {toGbk("未被注册的域名:")}, CheckVerdict::Registered},
        {"Big5 form", {encode("未被註冊的域名：", "BIG5")}, CheckVerdict::Registered},
        {"UTF-8 form", {"未被注册的域名："}, CheckVerdict::Registered},
        {"marker cut short", {marker.substr(0, 15)}, CheckVerdict::Registered},
        {"marker split over three pieces, nothing between",
         {marker.substr(0, 3), marker.substr(3, 1), marker.substr(4)},
         CheckVerdict::NotRegistered},
        {"marker parts separated by a byte",
         {marker.substr(0, 8), "x", marker.substr(8)},
         CheckVerdict::Registered},
        {"empty body", {}, CheckVerdict::QueryFailed},
        {"empty pieces only", {"", ""}, CheckVerdict::QueryFailed},
    };
    for (const Case& c : cases) {
        ScriptedClient client;
        client.pieces = c.pieces;
        const CheckOutcome outcome = checkAvailability(client, "abc", 0, "", "");
        EXPECT_EQ(outcome.verdict, c.verdict) << c.name;
        EXPECT_EQ(outcome.line, resultLine("abc", 0, c.verdict)) << c.name;
    }
}

TEST(Check, MarkerFoundAcrossEveryPieceBoundary) {
    const std::string body = "head " + std::string(gbk::kNotRegisteredMarker) + " tail";
    // The body has 26 bytes, with the marker at offsets 5 to 20. Cuts 6 to 20 therefore split the
    // marker, while cuts 0 and 26 produce an empty piece.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        ScriptedClient client;
        client.pieces = {body.substr(0, cut), body.substr(cut)};
        EXPECT_EQ(checkAvailability(client, "abc", 0, "", "").verdict, CheckVerdict::NotRegistered)
            << "cut at " << cut;
    }
    // Here the marker is spread over 16 pieces, so a partial match has to survive many feeds and
    // not just one border.
    ScriptedClient byteByByte;
    for (const char c : body) {
        byteByByte.pieces.emplace_back(1, c);
    }
    EXPECT_EQ(checkAvailability(byteByByte, "abc", 0, "", "").verdict, CheckVerdict::NotRegistered);
}

TEST(Check, FailedRequestGivesQueryErrorEvenWithBody) {
    ScriptedClient client;
    client.pieces = {std::string(gbk::kNotRegisteredMarker)};
    // The error must outweigh the complete marker that was already delivered.
    client.result = {FetchError::BrokenReply, "cut short"};
    const CheckOutcome outcome = checkAvailability(client, toGbk("中文"), 3, "proxy", "8080");
    EXPECT_EQ(outcome.verdict, CheckVerdict::QueryFailed);
    EXPECT_EQ(outcome.line, toGbk("中文.com.cn:查询出错!"));
    EXPECT_EQ(outcome.fetch.error, FetchError::BrokenReply);
}

TEST(Check, PassesProxyBoxesAndUrlToTheClient) {
    ScriptedClient client;
    client.pieces = {"x"};
    // The blanks around the host and the "$" in the port must arrive untouched, since the check
    // passes proxy settings on without trimming or parsing them. Only the label is escaped.
    checkAvailability(client, "a b", 9, " host ", "$1F90", "http://svc.example");
    EXPECT_EQ(client.host, " host ");
    EXPECT_EQ(client.port, "$1F90");
    EXPECT_EQ(client.url, "http://svc.example/cgi-bin/Check.cgi?domain=a%20b&big5=n&tv=yes");
}

TEST(MarkerScanner, KeepsOnlyATailBetweenPieces) {
    // A body far larger than the scanner is scanned with the scanner's fixed size.
    MarkerScanner scanner(gbk::kNotRegisteredMarker);
    // This byte also occurs inside the marker, but a run of it never completes a match.
    const std::string piece(16384, '\xB5');
    for (int i = 0; i < 1000; ++i) {
        scanner.feed(piece);
    }
    EXPECT_FALSE(scanner.found());
    EXPECT_EQ(scanner.bytesSeen(), 1000u * 16384u);
    // After 16,384,000 bytes without a match, a marker split into 1 and 15 bytes must still be
    // found.
    scanner.feed(gbk::kNotRegisteredMarker.substr(0, 1));
    scanner.feed(gbk::kNotRegisteredMarker.substr(1));
    EXPECT_TRUE(scanner.found());
    static_assert(sizeof(MarkerScanner) < 256);
}

TEST(MarkerScanner, AgreesWithPlainSearchOnNearMisses) {
    // Long pieces take the strided search, short ones the plain one; both must agree with
    // std::string_view::find, whether the body comes whole or split at every byte.
    const std::string marker(gbk::kNotRegisteredMarker);
    const std::string filler(100, 'x');
    // The remaining seven characters equal the marker's, so 14 of 16 bytes match and a comparison
    // working from the end gets far before it fails.
    const std::string taken = toGbk("已被注册的域名：");  // differs in the first character
    struct Case {
        const char* name;
        std::string needle;
        std::string body;
    };
    // The filler makes the pieces long, and the cuts below also produce short ones. In "abaababa"
    // the needle "abab" begins at offset 3, inside the failed attempt at offset 0, so skipping too
    // far after a mismatch would miss it.
    const Case cases[] = {
        {"marker at the start", marker, marker + filler},
        {"marker at the very end", marker, filler + marker},
        {"near misses only", marker, filler + taken + toGbk("未被注册。") + taken + filler},
        {"near miss right before the marker", marker, filler + taken + marker + filler},
        {"marker missing its last byte", marker, filler + marker.substr(0, 15) + filler},
        {"self-overlapping needle", "abab", filler + "abaababa" + filler + "ababab"},
        {"repeated last pair", "aaaa", filler + "aaa" + filler + "aaaa"},
        {"needle of two bytes", "ab", filler + "a" + filler + "ab"},
        {"needle of one byte", "\xCE", filler + "\xCE"},
        {"absent from long text", marker, std::string(4096, '\xCE')},
    };
    for (const Case& c : cases) {
        const bool expected = c.body.find(c.needle) != std::string::npos;
        MarkerScanner whole(c.needle);
        whole.feed(c.body);
        EXPECT_EQ(whole.found(), expected) << c.name;
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            // A new scanner for each cut, because the kept tail and the found state would
            // otherwise leak into the next round.
            MarkerScanner split(c.needle);
            split.feed(std::string_view(c.body).substr(0, cut));
            split.feed(std::string_view(c.body).substr(cut));
            // A match in the first piece must outlast the second: with the marker at the start and
            // a cut at 16 or later, the rest holds no marker.
            EXPECT_EQ(split.found(), expected) << c.name << ", cut at " << cut;
        }
    }
}
