// The command-line checker as a process: against a scripted check service on loopback, against
// the real daemon, and alone (its own lookup engine) against fake registries speaking TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/inputs.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/serviceclient.h"
#include "service/apirequest.h"
#include "tests/support/checkservice.h"
#include "tests/support/commandrun.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/rawserver.h"
#include "tests/support/testpki.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace cli = domainreg::cli;

namespace {

// The locale the tests' exact texts are written for, unless a test sets its own.
void englishUnlessSet(CommandSpec& spec) {
    spec.env.insert(spec.env.begin(), {"LC_ALL", "LC_MESSAGES", "LANG=C.UTF-8"});
}

CommandResult check(std::vector<std::string> args, CommandSpec spec = {}) {
    englishUnlessSet(spec);
    spec.args = std::move(args);
    spec.env.push_back("NO_COLOR");
    spec.env.push_back("http_proxy");
    return runCommand(DOMAINREG_CHECK_EXECUTABLE, spec);
}

// As check(), with colours off: for the output on a terminal.
CommandResult checkWithoutColour(std::vector<std::string> args, CommandSpec spec = {}) {
    englishUnlessSet(spec);
    spec.args = std::move(args);
    spec.env.push_back("http_proxy");
    spec.env.push_back("NO_COLOR=1");
    return runCommand(DOMAINREG_CHECK_EXECUTABLE, spec);
}

// Frames data as one HTTP chunk: the size in hexadecimal, CRLF, the data, CRLF. 26 bytes give a
// size line of 1a. Empty data would give 0 and a blank line, which is the end mark of the whole
// body, so callers must pass at least one byte.
std::string chunk(std::string_view data) {
    // Large enough for 16 hexadecimal digits, CRLF and the closing zero, 19 bytes in all.
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// The check service's answer: a chunked NDJSON stream of `lines`, each its own chunk, with
// `pauseMs` before each; ended properly, or cut off after the lines when `complete` is false.
Script stream(const std::vector<std::string>& lines, bool complete = true, int pauseMs = 0) {
    // The head carries no Content-Length, so the client can learn that the body is complete only
    // from the final zero chunk.
    Script script = {
        Step::send("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n")};
    for (const std::string& line : lines) {
        if (pauseMs > 0) {
            script.push_back(Step::pause(pauseMs));
        }
        // Each line arrives in two pieces, so that a line is whole only after both.
        const std::size_t half = line.size() / 2;
        // The cut is counted in bytes, so it may fall inside a UTF-8 character. A line needs at
        // least two bytes, or this chunk would be empty and end the body early.
        script.push_back(Step::send(chunk(line.substr(0, half))));
        // The short wait makes it likely that the client gets the two halves in separate reads.
        script.push_back(Step::pause(5));
        // The newline travels with the second half, so the first half alone is never a finished
        // line.
        script.push_back(Step::send(chunk(line.substr(half) + "\n")));
    }
    // Without the zero chunk the close below leaves a cut-off body, which a client can tell from a
    // finished one.
    if (complete) {
        script.push_back(Step::send("0\r\n\r\n"));
    }
    script.push_back(Step::close());
    return script;
}

// A fixed set of answers, in the order the service completes them.
const std::string kSlow =
    R"({"input":"slow.cn","name":"slow.cn","unicode":"slow.cn","verdict":"unknown","source":"whois","registry":"whois.cnnic.cn","reason":"rate limited","retry_after":30})";
// The name is the Punycode form of the unicode field. The input already carries .com, as the
// command joins the suffix before it sends the bare label 中文.
const std::string kChinese =
    R"({"input":"中文.com","name":"xn--fiq228c.com","unicode":"中文.com","verdict":"free","source":"rdap","registry":"rdap.verisign.com","checked_at":"2026-12-15T14:00:01Z"})";
// The fullest answer: two statuses, a registrar with a comma and quotes that CSV has to escape,
// and a lapse whose stage and earliest date fill the CSV column 预计可注册.
const std::string kExample =
    R"({"input":"example.com","name":"example.com","unicode":"example.com","verdict":"registered","source":"rdap","registry":"rdap.verisign.com","checked_at":"2026-12-15T14:00:00Z","status":["client transfer prohibited","redemption period"],"registered_at":"1995-08-14T04:00:00Z","expires_at":"2027-08-13T04:00:00Z","registrar":"Example, \"Best\" Registrar","lapse":{"stage":"redemption period","earliest_free":"2027-01-20T00:00:00Z","basis":"expiration + 30 d redemption + 5 d pending delete","estimate":true}})";
// The registrar begins with an equals sign, which the CSV output must defuse and the table prints
// as it is. The J in the raw string's delimiter is needed because the text itself contains a
// closing bracket followed by a quote, which would end a plain raw string.
const std::string kAcme =
    R"J({"input":"acme.net","name":"acme.net","unicode":"acme.net","verdict":"registered","source":"cache","registry":"rdap.verisign.com","expires_at":"2030-01-01T00:00:00Z","registrar":"=HYPERLINK(\"http://x.example\")"})J";
const std::string kNic =
    R"({"input":"nic.cn","name":"nic.cn","unicode":"nic.cn","verdict":"reserved","source":"whois","registry":"whois.cnnic.cn"})";
// An invalid name has an error text but no name, source or registry, so code that reads answers
// cannot count on those fields.
const std::string kBad = R"({"input":"bad..name","verdict":"invalid","error":"empty label"})";

// This order differs from that of kInputs on purpose of the format test: the table has to follow
// the inputs, JSON and CSV the answers.
const std::vector<std::string> kAnswers = {kSlow, kChinese, kExample, kAcme, kNic};
// What the command is given for them: 中文 is a bare label under the default suffix.
const std::vector<std::string> kInputs = {"example.com", "中文", "acme.net", "slow.cn", "nic.cn"};

// Joins two argument lists, first then more. The first list is taken by value, so the caller's own
// copy stays as it was.
std::vector<std::string> with(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// Ends each line, the last one included, with a newline, which is how the command writes NDJSON.
std::string lines(const std::vector<std::string>& each) {
    std::string text;
    for (const std::string& line : each) {
        text += line + "\n";
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Pieces without a process.

TEST(CliNames, LabelsAreJoinedToEverySuffixAndWholeNamesKeptAsTyped) {
    struct Row {
        std::vector<std::string> tokens;
        std::vector<std::string> suffixes;
        std::vector<std::string> names;
    };
    // Names come out token by token, and for each token suffix by suffix. A token with a dot in it
    // is a whole name and takes no suffix; the Chinese full stop in 例子。公司 counts as a dot.
    // Duplicates are found without regard to case and after joining, and the first spelling stays:
    // foo, FOO, foo.com and Foo.Com under com leave just foo.com.
    const Row rows[] = {
        {{"foo", "bar", "中文"},
         {"com", "cn"},
         {"foo.com", "foo.cn", "bar.com", "bar.cn", "中文.com", "中文.cn"}},
        {{"Example.COM", "x"}, {"net"}, {"Example.COM", "x.net"}},
        {{"foo", "FOO", "foo.com", "Foo.Com"}, {"com"}, {"foo.com"}},
        {{"例子。公司", "例子"}, {"com.cn"}, {"例子。公司", "例子.com.cn"}},
        {{"a"},
         cli::windowSuffixes(),
         {"a.com", "a.net", "a.org", "a.com.cn", "a.net.cn", "a.org.cn", "a.gov.cn", "a.info",
          "a.biz", "a.tv", "a.cc", "a.cn", "a.name"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(cli::expandNames(row.tokens, row.suffixes), row.names) << row.tokens.front();
    }
}

TEST(CliNames, TokensAreSeparatedByBlanksCommasAndSemicolonsChineseOnesToo) {
    struct Row {
        std::string text;
        std::vector<std::string> tokens;
    };
    // A run of separators makes no empty tokens, so a,b;c,,  ;d gives four. The bytes E3 80 80 are
    // the ideographic space, which separates just as an ordinary blank does.
    const Row rows[] = {
        {"a b\tc\r\nd", {"a", "b", "c", "d"}},
        {"a,b;c,,  ;d", {"a", "b", "c", "d"}},
        {"甲，乙、丙；丁\xE3\x80\x80戊", {"甲", "乙", "丙", "丁", "戊"}},
        {"  \n", {}},
    };
    for (const Row& row : rows) {
        // appendTokens adds to the vector it is given, so each row needs a fresh one.
        std::vector<std::string> tokens;
        cli::appendTokens(row.text, tokens);
        EXPECT_EQ(tokens, row.tokens) << row.text;
    }
}

TEST(CliNames, SuffixListsAreReadOrRefused) {
    struct Row {
        const char* list;
        std::vector<std::string> suffixes;  // empty: refused
    };
    // A leading dot is dropped and letters become lower case, so .CN reads as cn. One empty item
    // refuses the whole list, as in the row com followed by a comma; the good suffixes beside it
    // are not kept.
    const Row rows[] = {
        {"com", {"com"}},   {"com,.CN,com.cn", {"com", "cn", "com.cn"}},
        {"中国", {"中国"}}, {"", {}},
        {"com,", {}},       {"com..cn", {}},
        {"co m", {}},       {"com.", {}},
    };
    for (const Row& row : rows) {
        std::string error;
        const auto parsed = cli::parseSuffixes(row.list, &error);
        EXPECT_EQ(parsed.value_or(std::vector<std::string>{}), row.suffixes) << row.list;
        // The error text and the result exclude each other: a refusal must explain itself, and an
        // accepted list must leave the text empty.
        EXPECT_EQ(error.empty(), parsed.has_value()) << row.list;
    }
}

TEST(CliOutput, DisplayWidthCountsWideCharactersTwiceAndMarksNotAtAll) {
    struct Row {
        const char* text;
        std::size_t width;
    };
    // Width is counted in terminal columns, not bytes or characters. 中文.com is 2 × 2 + 4 = 8, and
    // four full-width letters also make 8. An e followed by the combining accent U+0301 is 1,
    // while F0 A0 80 80, the ideograph U+20000, is 2.
    const Row rows[] = {
        {"", 0},        {"example.com", 11}, {"中文.com", 8},         {"ｆｕｌｌ", 8},
        {"e\u0301", 1}, {"한국", 4},         {"\xF0\xA0\x80\x80", 2}, {"ü", 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(cli::displayWidth(row.text), row.width) << row.text;
    }
}

TEST(CliOutput, CsvFieldsAreQuotedAndFormulasDefused) {
    struct Row {
        const char* text;
        const char* field;
    };
    // A field that begins with =, +, - or @ gets an apostrophe in front, so that a spreadsheet
    // reads it as text. This comes before the quoting: =A1,B1 first becomes '=A1,B1 and is then
    // quoted for its comma. An equals sign further in, as in a=b, changes nothing.
    const Row rows[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=1+1", "'=1+1"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"=A1,B1", "\"'=A1,B1\""},
        {"a=b", "a=b"},
        {"", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(cli::csvField(row.text), row.field) << row.text;
    }
}

TEST(CliOutput, ProgressLineSaysDoneRateAndTimeLeft) {
    // With nothing done there is no rate to work out, so the line stops after the count.
    EXPECT_EQ(cli::Progress::line(0, 40, 0s), "0/40 checked");
    // 10 names in 4 seconds are 2.5 a second, and the 30 still open need 30 / 2.5 = 12 seconds.
    EXPECT_EQ(cli::Progress::line(10, 40, 4s), "10/40 checked, 2.5/s, about 12s left");
    // 990 names at 2.0 a second need 495 seconds, which is written as 8m15s.
    EXPECT_EQ(cli::Progress::line(10, 1000, 5s), "10/1000 checked, 2.0/s, about 8m15s left");
    // When all are done the rate stays, 40 / 8 = 5.0, but the time left is dropped.
    EXPECT_EQ(cli::Progress::line(40, 40, 8s), "40/40 checked, 5.0/s");
}

// ---------------------------------------------------------------------------------------------
// Against a scripted check service.

class CliService : public ::testing::Test {
protected:
    // Puts the service's address before the test's own arguments. A test has to enqueue its script
    // before this call, since the call returns only with the finished command's result.
    CommandResult run(std::vector<std::string> args, CommandSpec spec = {}) {
        return check(with({"--service", service.address()}, args), std::move(spec));
    }

    // GoogleTest makes a new fixture for each test, so neither scripts nor recorded requests carry
    // over from one test to the next.
    RawServer service;
};

TEST_F(CliService, EachFormatWritesTheFixedAnswersExactly) {
    struct Row {
        const char* what;
        std::vector<std::string> options;
        std::string out;
    };
    // The status column is 40 wide: the long status pushes its registrar on.
    const std::string gap36(36, ' '), gap42(42, ' ');
    const Row rows[] = {
        {"table, in the order given",
         {},
         "name         verdict     expires     status" + gap36 +
             "registrar\n"
             "example.com  registered  2027-08-13  client transfer prohibited, redemption period  "
             "Example, \"Best\" Registrar\n"
             "中文.com     free\n"
             "acme.net     registered  2030-01-01  " +
             gap42 +
             "=HYPERLINK(\"http://x.example\")\n"
             "slow.cn      unknown                 rate limited\n"
             "nic.cn       reserved\n"},
        {"json, as the service sent it", {"--json"}, lines(kAnswers)},
        {"csv, as the page exports it",
         {"--csv"},
         "\xEF\xBB\xBF"
         "域名,ASCII 域名,结果,到期日,状态,注册商,预计可注册,来源\r\n"
         "slow.cn,slow.cn,查询出错,,rate limited,,,WHOIS\r\n"
         "中文.com,xn--fiq228c.com,未被注册,,,,,RDAP\r\n"
         "example.com,example.com,已注册,2027-08-13,\"client transfer prohibited, redemption "
         "period\",\"Example, \"\"Best\"\" Registrar\",约 2027-01-20（赎回期）,RDAP\r\n"
         "acme.net,acme.net,已注册,2030-01-01,,\"'=HYPERLINK(\"\"http://x.example\"\")\",,缓存\r\n"
         "nic.cn,nic.cn,保留,,,,,WHOIS\r\n"},
        {"only free", {"--json", "--only", "free"}, lines({kChinese})},
        {"only two verdicts", {"--json", "--only", "reserved,unknown"}, lines({kSlow, kNic})},
        {"only registered as a table",
         {"--only", "registered"},
         "name         verdict     expires     status" + gap36 +
             "registrar\n"
             "example.com  registered  2027-08-13  client transfer prohibited, redemption period  "
             "Example, \"Best\" Registrar\n"
             "acme.net     registered  2030-01-01  " +
             gap42 + "=HYPERLINK(\"http://x.example\")\n"},
    };
    for (const Row& row : rows) {
        service.enqueue(stream(kAnswers));
        const CommandResult result = run(with(row.options, kInputs));
        EXPECT_EQ(result.out, row.out) << row.what;
        EXPECT_EQ(result.status, 1) << row.what;  // slow.cn is unknown
        EXPECT_EQ(result.err, "") << row.what;
    }
}

TEST_F(CliService, ExitStatusSaysWhetherEveryNameGotAVerdict) {
    struct Row {
        const char* what;
        std::vector<std::string> answers;  // streamed by the service
        std::vector<std::string> names;
        int status;
        const char* err;  // a part of standard error; empty: nothing there
    };
    // Status 2 for an invalid name outranks status 1 for an unknown one, as the last row with both
    // of them shows.
    const Row rows[] = {
        {"every name a verdict",
         {kChinese, kExample, kNic},
         {"中文", "example.com", "nic.cn"},
         0,
         ""},
        {"one unknown", {kChinese, kSlow}, {"中文", "slow.cn"}, 1, ""},
        {"an invalid name among good ones, the others still checked",
         {kBad, kChinese, kSlow},
         {"bad..name", "中文", "slow.cn"},
         2,
         "1 name is not valid, the first 'bad..name' (empty label)"},
    };
    for (const Row& row : rows) {
        service.enqueue(stream(row.answers));
        const CommandResult result = run(with({"--json"}, row.names));
        EXPECT_EQ(result.status, row.status) << row.what;
        // An invalid name also appears on standard output, as the object the service sent, besides
        // being reported on standard error.
        EXPECT_EQ(result.out, lines(row.answers)) << row.what;
        if (*row.err == '\0') {
            EXPECT_EQ(result.err, "") << row.what;
        } else {
            EXPECT_NE(result.err.find(row.err), std::string::npos) << row.what << result.err;
            // The first newline must be the last character. On an empty string find gives npos and
            // size() - 1 wraps round to the same value, so this line proves something only
            // together with the check above, which needs text to be there.
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;  // one line
        }
    }
}

TEST_F(CliService, BadUsageIsOneLineAndStatusTwoWithoutAsking) {
    const std::filesystem::path missing =
        std::filesystem::temp_directory_path() / "domainreg-check-no-such-file";
    // Each row is refused for another reason: no names, an unknown option, an unknown verdict, an
    // empty suffix in the list, two formats at once, two ways of choosing suffixes, a file that
    // does not exist, and a timeout of zero.
    const std::vector<std::string> rows[] = {
        {},
        {"--bogus", "a"},
        {"--only", "maybe", "a"},
        {"--suffixes", "com,,cn", "a"},
        {"--json", "--csv", "a"},
        {"--all-suffixes", "-s", "com", "a"},
        {"-f", missing.string()},
        {"--lookup-timeout", "0", "a"},
    };
    for (const auto& args : rows) {
        const CommandResult result = run(args);
        // The first row has no arguments, and front() on an empty vector is undefined.
        const std::string shown = args.empty() ? "(none)" : args.front();
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(result.err.rfind("domainreg-check: ", 0), 0u) << shown << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << shown << result.err;
    }
    // Checked once after all rows: the usage errors must be found before the service is asked,
    // even though run() gave the command a working address.
    EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(CliService, HelpAndVersion) {
    const CommandResult help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // Only the presence of each option is checked, so the wording and layout of the help text can
    // change freely.
    for (const char* option : {"--suffixes", "--all-suffixes", "--json", "--csv", "--only",
                               "--service", "--rdap-bootstrap", "--whois", "--cacert",
                               "--per-registry", "--lookup-timeout", "--file"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const CommandResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("domainreg-check ", 0), 0u) << version.out;
}

// The service goes away after two answers: the names it left are unknown, exit 1.
TEST_F(CliService, ServiceThatDiesMidStreamLeavesTheRestUnknown) {
    service.enqueue(stream({kChinese, kExample}, false));
    const CommandResult result = run({"--json", "中文", "example.com", "acme.net", "nic.cn"});
    EXPECT_EQ(result.status, 1);
    const auto out = lines({kChinese, kExample});
    // Fatal because the loop below starts reading right behind these two lines and would parse
    // from a wrong place if they differed.
    ASSERT_EQ(result.out.substr(0, out.size()), out);
    std::vector<nlohmann::json> rest;
    std::size_t start = out.size();
    // Reads one object per newline from there to the end. A last line without a newline would be
    // left out, and the count below would show it.
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        rest.push_back(nlohmann::json::parse(result.out.substr(start, end - start)));
    }
    ASSERT_EQ(rest.size(), 2u) << result.out;
    // The unanswered names follow in the order they were given.
    EXPECT_EQ(rest[0]["input"], "acme.net");
    EXPECT_EQ(rest[1]["input"], "nic.cn");
    for (const auto& answer : rest) {
        EXPECT_EQ(answer["verdict"], "unknown");
        EXPECT_EQ(answer["reason"].get<std::string>().rfind("not answered: ", 0), 0u) << answer;
    }
    EXPECT_NE(result.err.find("domainreg-check: "), std::string::npos);
    // This message belongs to the case where nothing answers at the address and the command asks
    // the registries itself. A service that breaks off half-way must not cause that switch.
    EXPECT_EQ(result.err.find("no check service"), std::string::npos) << result.err;
}

// A stream that ends properly but leaves a name out.
TEST_F(CliService, NameTheServiceLeftOutIsUnknown) {
    service.enqueue(stream({kChinese}));
    const CommandResult result = run({"--json", "中文", "example.com"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        result.out,
        lines({kChinese,
               R"({"input":"example.com","verdict":"unknown",)"
               R"("reason":"the service did not answer it","reason_code":"service-incomplete"})"}));
}

TEST_F(CliService, ServiceErrorIsSaidAndEveryNameUnknown) {
    const std::string body = R"({"error":"the store broke"})";
    service.enqueue(Script{Step::send("HTTP/1.1 500 Internal Server Error\r\n"
                                      "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body),
                           Step::close()});
    const CommandResult result = run({"a", "b"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "domainreg-check: the service answered 500: the store broke\n");
    const std::string why = "not answered: the service answered 500: the store broke";
    EXPECT_EQ(result.out, "name   verdict     expires     status" + std::string(36, ' ') +
                              "registrar\n"
                              "a.com  unknown                 " +
                              why +
                              "\n"
                              "b.com  unknown                 " +
                              why + "\n");
}

// ---------------------------------------------------------------------------------------------
// What is sent: one request with every name, read from the command line, files and stdin.

// A check service that answers every name it is sent as free, and keeps the requests' bodies.
// A 429 from the service is waited out (its Retry-After) and the same names are offered again,
// fewer at a time: every name gets its answer.
TEST_F(CliService, BusyServiceIsWaitedForAndAskedAgainInSmallerBatches) {
    const std::string body = R"({"error":"too many names waiting for this address: at most 1"})";
    service.enqueue(Script{Step::send("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n"
                                      "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body),
                           Step::close()});
    service.enqueue(stream({kExample}));
    service.enqueue(stream({kNic}));
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result = run({"--json", "example.com", "nic.cn"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, lines({kExample, kNic}));
    EXPECT_EQ(result.err,
              "domainreg-check: the service is busy (429): waiting 1 s, then sending 1 names at "
              "a time\n");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    // ["example.com","nic.cn"], then ["example.com"], then ["nic.cn"].
    EXPECT_NE(requests[0].bytes.find("Content-Length: 24\r\n"), std::string::npos);
    EXPECT_NE(requests[1].bytes.find("Content-Length: 15\r\n"), std::string::npos);
    EXPECT_NE(requests[2].bytes.find("Content-Length: 10\r\n"), std::string::npos);
}

TEST_F(CliService, OnlyInvalidWritesTheInvalidNames) {
    service.enqueue(stream({kChinese, kBad}));
    const CommandResult result = run({"--json", "--only", "invalid", "中文", "bad..name"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, lines({kBad}));
}

// Whatever the service sends, nothing reaches the terminal that could move the cursor, change
// its title, reorder the text or start a line: escape sequences, C1 controls, bidi overrides,
// CR LF inside a field.
TEST_F(CliService, HostileTextIsEscapedOnATerminal) {
    const std::string hostile =
        R"({"input":"evil.com","name":"evil.com","unicode":"evil.com\u202e","verdict":"registered",)"
        R"("source":"rdap","registry":"r","status":["ok\u001b[2J\u009b1m"],)"
        R"("registrar":"Evil\r\nFAKE ROW\u001b]0;title\u0007\u2028\u200b )"
        "\xE2\x80\xAE"  // and a raw right-to-left override
        R"("})";
    const std::string unknown =
        R"({"input":"slow.cn","name":"slow.cn","unicode":"slow.cn","verdict":"unknown",)"
        R"("source":"whois","reason":"\u001b[31mred\u001b[0m","reason_code":"\u001b[1m"})";
    struct Row {
        const char* what;
        std::vector<std::string> options;
        long lines;  // no line of the service's own: a header and one line per answer
    };
    const Row rows[] = {{"table", {}, 3}, {"json", {"--json"}, 2}, {"csv", {"--csv"}, 3}};
    for (const Row& row : rows) {
        service.enqueue(stream({hostile, unknown}));
        CommandSpec spec;
        spec.stdoutTerminal = true;
        const CommandResult result = checkWithoutColour(
            with(with({"--service", service.address()}, row.options), {"evil.com", "slow.cn"}),
            spec);
        std::string out = result.out;
        // The terminal turns each line end into CR LF; any other CR came from the service.
        for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) {
            out.replace(at, 2, "\n");
        }
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << row.what << out;
        EXPECT_EQ(out.find('\r'), std::string::npos) << row.what << out;
        EXPECT_EQ(out.find('\x07'), std::string::npos) << row.what << out;
        for (const char* unsafe : {"\u202e", "\u2028", "\u200b", "\xC2\x9B"}) {
            EXPECT_EQ(out.find(unsafe), std::string::npos) << row.what << out;
        }
        EXPECT_NE(out.find("\\u202E"), std::string::npos) << row.what << out;  // seen, not run
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'),
                  row.options.empty() ? 3 : 2 + (row.what == std::string("csv")))
            << row.what << out;
    }
}

// The words follow the locale: LC_ALL, then LC_MESSAGES, then LANG.
TEST_F(CliService, ChineseLocaleGivesChineseWords) {
    const std::string timeout =
        R"({"input":"slow.cn","name":"slow.cn","unicode":"slow.cn","verdict":"unknown",)"
        R"("source":"whois","reason":"Timeout was reached","reason_code":"timeout"})";
    struct Row {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> holds;
    };
    const Row rows[] = {
        {"LANG Chinese",
         {"LANG=zh_CN.UTF-8", "LC_ALL", "LC_MESSAGES"},
         {"域名", "结果", "已注册", "未被注册", "注册商禁止转移，赎回期",
          "注册局未在限定时间内答复（稍后重试）"}},
        {"LC_MESSAGES Chinese", {"LANG=C", "LC_ALL", "LC_MESSAGES=zh_CN.UTF-8"}, {"已注册"}},
        {"LC_ALL English over LANG Chinese",
         {"LANG=zh_CN.UTF-8", "LC_ALL=C"},
         {"name", "registered", "client transfer prohibited, redemption period",
          "Timeout was reached"}},
    };
    for (const Row& row : rows) {
        service.enqueue(stream({kExample, kChinese, timeout}));
        CommandSpec spec;
        spec.env = row.env;
        const CommandResult result = run({"example.com", "中文", "slow.cn"}, spec);
        EXPECT_EQ(result.status, 1) << row.what;
        for (const std::string& text : row.holds) {
            EXPECT_NE(result.out.find(text), std::string::npos) << row.what << ": " << text << "\n"
                                                                << result.out;
        }
    }
    // The progress line too.
    service.enqueue(stream(kAnswers, true, 100));
    CommandSpec spec;
    spec.env = {"LANG=zh_CN.UTF-8", "LC_ALL", "LC_MESSAGES"};
    spec.stderrTerminal = true;
    const CommandResult result = run(kInputs, spec);
    EXPECT_NE(result.err.find("已查 0/5"), std::string::npos) << result.err;
}

TEST(CliAddress, ServiceAddressWithoutAPortMeansTheDefaultPort) {
    const std::pair<const char*, const char*> rows[] = {
        {"checker.lan", "checker.lan:8341"}, {"checker.lan:9000", "checker.lan:9000"},
        {"127.0.0.1", "127.0.0.1:8341"},     {"[::1]", "[::1]:8341"},
        {"[::1]:9000", "[::1]:9000"},
    };
    for (const auto& [option, address] : rows) {
        EXPECT_EQ(cli::serviceAddress(option), address) << option;
    }
}

// A check service that answers every name it is sent as free, and keeps the requests' bodies.
class EchoService {
public:
    EchoService() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the address leaves the port at 0, which asks the system for a free one;
        // getsockname below reads back which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("echo service cannot listen");
        }
        m_port = ntohs(address.sin_port);
        // The thread starts last, once the socket listens and the port is known. A client that
        // connects before the first accept waits in the listen queue.
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters: the thread uses the socket until it has been joined, so the descriptor is
    // closed only after that. Destroying a std::thread that is still joinable would end the
    // program.
    ~EchoService() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Returns a copy made under the lock, because the server thread may add to the vector at the
    // same time.
    std::vector<std::string> bodies() const {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }
    std::vector<std::string> heads() const {
        std::lock_guard lock(m_mutex);
        return m_heads;
    }

private:
    // Serves one client after the other on the single thread.
    void serve() {
        while (!m_stop) {
            pollfd ready{m_fd, POLLIN, 0};
            // The 50 ms limit lets the loop look at m_stop again when nobody connects; a blocking
            // accept would leave the destructor waiting in join.
            if (::poll(&ready, 1, 50) != 1) {
                continue;
            }
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                answer(client);
                ::close(client);
            }
        }
    }

    // Reads one request to the end of its body, records it, and answers with one line per name.
    // The connection is closed by the caller.
    void answer(int client) {
        std::string request;
        // An upper limit on reading, so that an unfinished request cannot hold the thread, and
        // with it the destructor, for good.
        const auto until = std::chrono::steady_clock::now() + 5s;
        std::size_t headEnd = std::string::npos;
        std::size_t length = 0;
        while (std::chrono::steady_clock::now() < until) {
            // The head is looked for only until it is found. Adding 4 steps over the blank line,
            // so headEnd is then the index of the first body byte.
            if (headEnd == std::string::npos &&
                (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                headEnd += 4;
                // Matches this exact spelling of the header. Without it find gives npos, which is
                // not below headEnd, and the length becomes 0. The 16 skips the header's name,
                // colon and blank; stoul then stops at the CR.
                const std::size_t at = request.find("Content-Length: ");
                length = at < headEnd ? std::stoul(request.substr(at + 16)) : 0;
            }
            if (headEnd != std::string::npos && request.size() >= headEnd + length) {
                break;
            }
            pollfd ready{client, POLLIN, 0};
            char buffer[65536];
            // A poll that times out counts as zero bytes read, so the loop goes round again and
            // tests the deadline.
            const ssize_t got =
                ::poll(&ready, 1, 100) == 1 ? ::recv(client, buffer, sizeof buffer, 0) : 0;
            if (got < 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        if (headEnd == std::string::npos) {
            return;
        }
        const std::string body = request.substr(headEnd);
        {
            // Recorded before the reply goes out, so a test that has seen the command finish finds
            // the request here. Both vectors grow under one lock, which keeps a head and its body
            // at the same index.
            std::lock_guard lock(m_mutex);
            m_heads.push_back(request.substr(0, headEnd));
            m_bodies.push_back(body);
        }
        // The reply gives no length and is not chunked: closing the connection marks the end of
        // the body, a third way of framing next to the two used by the scripts above.
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";
        // The last argument turns parse exceptions off. One that escaped on this thread would end
        // the whole test program.
        for (const auto& name : nlohmann::json::parse(body, nullptr, false)) {
            // nlohmann::json writes object keys in sorted order, so input always comes before
            // verdict, and a test can search for the exact text.
            reply += nlohmann::json{{"input", name}, {"verdict", "free"}}.dump() + "\n";
        }
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
    }

    int m_fd = -1;
    int m_port = 0;
    // Written by the destructor and read by the server thread, hence atomic.
    std::atomic<bool> m_stop{false};
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;
    std::vector<std::string> m_bodies;
    std::thread m_thread;
};

TEST(CliInput, NamesFromArgumentsFilesAndStdinGoInOneRequest) {
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("cli-names-" + std::to_string(getpid()));
    // Mixes a blank, CRLF, an empty line and the Chinese comma; the tokens are x, y, Example.ORG,
    // 中文 and z.
    writeFile(file, "x y\r\nExample.ORG\n\n中文，z\n");
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> sent;
    };
    // The names go out in the order in which their sources stand on the command line: first, then
    // standard input through -f -, then the file. Rows without a suffix option get com.
    const Row rows[] = {
        {"labels times suffixes",
         {"-s", "com,cn", "foo", "bar", "中文"},
         "",
         {"foo.com", "foo.cn", "bar.com", "bar.cn", "中文.com", "中文.cn"}},
        {"a whole name as typed", {"-s", "net", "Example.COM", "x"}, "", {"Example.COM", "x.net"}},
        {"every window suffix",
         {"--all-suffixes", "a"},
         "",
         {"a.com", "a.net", "a.org", "a.com.cn", "a.net.cn", "a.org.cn", "a.gov.cn", "a.info",
          "a.biz", "a.tv", "a.cc", "a.cn", "a.name"}},
        {"standard input", {"-"}, "a\nb.org, c；d\n", {"a.com", "b.org", "c.com", "d.com"}},
        {"a file",
         {"-f", file.string()},
         "",
         {"x.com", "y.com", "Example.ORG", "中文.com", "z.com"}},
        {"a file and stdin and arguments",
         {"first", "-f", "-", "-f", file.string()},
         "mid",
         {"first.com", "mid.com", "x.com", "y.com", "Example.ORG", "中文.com", "z.com"}},
        {"the same name twice", {"foo", "FOO", "foo.com"}, "", {"foo.com"}},
    };
    for (const Row& row : rows) {
        // A new service for each row, so that index 0 below is this row's request.
        EchoService service;
        CommandSpec spec;
        spec.input = row.input;
        const CommandResult result =
            check(with({"--json", "--service", service.address()}, row.args), spec);
        EXPECT_EQ(result.status, 0) << row.what << result.err;
        ASSERT_EQ(service.bodies().size(), 1u) << row.what;
        // Comparing parsed JSON ignores spacing but still checks the order of the names.
        EXPECT_EQ(nlohmann::json::parse(service.bodies()[0]), nlohmann::json(row.sent)) << row.what;
        const std::string head = service.heads()[0];
        EXPECT_EQ(head.rfind("POST /v1/check HTTP/1.1\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
    }
    std::filesystem::remove(file);
}

TEST(CliInput, NameThatIsNotUtf8IsInvalidAndTheRestStillChecked) {
    EchoService service;
    const CommandResult result = check({"--json", "--service", service.address(), "ok", "bad\xFF"});
    EXPECT_EQ(result.status, 2);
    ASSERT_EQ(service.bodies().size(), 1u);
    // Only the good name is sent. A byte FF never occurs in UTF-8, and JSON text has to be UTF-8,
    // so the command must answer the bad one itself.
    EXPECT_EQ(nlohmann::json::parse(service.bodies()[0]), nlohmann::json({"ok.com"}));
    // Searches from the verdict on, which leaves open how the unreadable input itself is shown.
    EXPECT_NE(result.out.find(R"("verdict":"invalid","error":"the name is not UTF-8")"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(R"({"input":"ok.com","verdict":"free"})"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// On a terminal: colours unless NO_COLOR, and a progress line that goes away at the end.

TEST_F(CliService, VerdictsAreColouredOnATerminalUnlessNoColorIsSet) {
    struct Row {
        const char* what;
        std::vector<std::string> env;
        bool coloured;
    };
    const Row rows[] = {
        {"terminal", {}, true},
        {"NO_COLOR set", {"NO_COLOR=1"}, false},
        {"NO_COLOR empty counts as unset", {"NO_COLOR="}, true},
    };
    for (const Row& row : rows) {
        service.enqueue(stream({kChinese, kExample}));
        CommandSpec spec;
        spec.stdoutTerminal = true;
        spec.args = {"--service", service.address(), "中文", "example.com"};
        spec.env = row.env;
        englishUnlessSet(spec);
        const CommandResult result = runCommand(DOMAINREG_CHECK_EXECUTABLE, spec);
        EXPECT_EQ(result.status, 0) << row.what;
        EXPECT_EQ(result.out.find("\x1b[32mfree\x1b[0m") != std::string::npos, row.coloured)
            << row.what << result.out;
        EXPECT_EQ(result.out.find("\x1b[31mregistered\x1b[0m") != std::string::npos, row.coloured)
            << row.what;
        if (!row.coloured) {
            EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << row.what;
        }
    }
}

TEST_F(CliService, ProgressLineShowsOnATerminalForMoreThanAFewNamesAndIsCleared) {
    struct Row {
        const char* what;
        std::vector<std::string> answers;
        std::vector<std::string> names;
        bool terminal;
        bool progress;
    };
    const Row rows[] = {
        {"five names on a terminal", kAnswers, kInputs, true, true},
        {"three names on a terminal",
         {kChinese, kExample, kNic},
         {"中文", "example.com", "nic.cn"},
         true,
         false},
        {"five names into a pipe", kAnswers, kInputs, false, false},
    };
    for (const Row& row : rows) {
        // Five answers with 250 ms before each take over 1.25 seconds, long enough for the
        // progress line to appear and to work out a rate.
        service.enqueue(stream(row.answers, true, 250));
        CommandSpec spec;
        // Only standard error is a terminal here, so the table still arrives apart in result.out.
        spec.stderrTerminal = row.terminal;
        const CommandResult result = run(row.names, spec);
        EXPECT_EQ(result.out.find("name "), 0u) << row.what << result.out;  // the table
        // For three names, or without a terminal, standard error must stay wholly empty.
        if (!row.progress) {
            EXPECT_EQ(result.err, "") << row.what;
            continue;
        }
        EXPECT_NE(result.err.find("0/5 checked"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("/s, about "), std::string::npos) << result.err;
        // Cleared at the end: the last thing written wipes the line, and nothing is left on it.
        const std::string clear = "\r\x1b[K";
        // Guards the subtraction below: on a shorter text the unsigned difference would wrap and
        // substr would throw.
        ASSERT_GE(result.err.size(), clear.size());
        EXPECT_EQ(result.err.substr(result.err.size() - clear.size()), clear) << result.err;
        // The line is rewritten in place, so no newline may ever be written to it.
        EXPECT_EQ(result.err.find('\n'), std::string::npos) << result.err;
    }
}

// Event lines in the stream answer no name: the output holds the answers alone, and a wait is
// said on the progress line, in the locale's words, with the time left at least the wait.
TEST_F(CliService, EventLinesAreNoAnswersAndAWaitIsShownOnTheProgressLine) {
    const std::string wait =
        R"({"event":"wait","registry":"whois.cnnic.cn","waiting":3,"seconds":40})";
    const std::string heartbeat = R"({"event":"heartbeat"})";
    const std::string unknownEvent = R"({"event":"something-later","input":"x"})";
    struct Row {
        const char* locale;
        const char* said;
    };
    const Row rows[] = {{"LANG=en_US.UTF-8", "waiting for whois.cnnic.cn, about 4"},
                        {"LANG=zh_CN.UTF-8", "正在等待 whois.cnnic.cn，约 4"}};
    for (const Row& row : rows) {
        service.enqueue(stream(
            {kChinese, wait, heartbeat, kExample, unknownEvent, kSlow, kAcme, heartbeat, kNic},
            true, 250));
        CommandSpec spec;
        spec.stderrTerminal = true;
        spec.env = {"LC_ALL", "LC_MESSAGES", row.locale};
        const CommandResult result = run(with({"--json"}, kInputs), spec);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'),
                  static_cast<std::ptrdiff_t>(kAnswers.size()))
            << result.out;
        EXPECT_EQ(result.out.find("event"), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(row.said), std::string::npos) << row.locale << result.err;
        // Some time left of 30 s or more: the wait's, not the rate's.
        bool waitCounted = false;
        for (const std::string_view left : {"about ", "约剩 "}) {
            for (std::size_t at = 0; (at = result.err.find(left, at)) != std::string::npos; ++at) {
                waitCounted = waitCounted || std::atoi(result.err.c_str() + at + left.size()) >= 30;
            }
        }
        EXPECT_TRUE(waitCounted) << result.err;
    }
}

TEST(CliOutput, ProgressLineCountsARegistrysWaitInTheTimeLeft) {
    EXPECT_EQ(cli::Progress::line(10, 40, 4s, domainreg::registry::Language::English, 40s),
              "10/40 checked, 2.5/s, about 40s left");
    EXPECT_EQ(cli::Progress::line(10, 40, 4s, domainreg::registry::Language::English, 5s),
              "10/40 checked, 2.5/s, about 12s left");
    // Only a host name reaches the terminal.
    EXPECT_EQ(cli::Progress::waitText("whois.cnnic.cn\x1b[2J", 40s,
                                      domainreg::registry::Language::English),
              "waiting for whois.cnnic.cn2J, about 40 s");
    EXPECT_EQ(
        cli::Progress::waitText("whois.cnnic.cn", 40s, domainreg::registry::Language::Chinese),
        "正在等待 whois.cnnic.cn，约 40 秒");
}

// JSON lines on the terminal that shows the progress line: each starts a line of its own.
TEST_F(CliService, AnswersOnTheProgressLinesTerminalStartLinesOfTheirOwn) {
    service.enqueue(stream(kAnswers, true, 250));
    CommandSpec spec;
    // Here result.out also holds the progress text, as the check for checked below relies on, so
    // both kinds of output share one stream of bytes.
    spec.oneTerminal = true;
    const CommandResult result = run(with({"--json"}, kInputs), spec);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find(" checked"), std::string::npos) << result.out;  // progress shown
    std::size_t objects = 0;
    // Each match is the start of an answer; stepping on by one keeps find from returning the same
    // place again.
    for (std::size_t at = 0; (at = result.out.find("{\"input\"", at)) != std::string::npos; ++at) {
        ++objects;
        const std::string before = result.out.substr(0, at);
        // An object may follow nothing, a finished line, or the sequence that returns to the first
        // column and wipes the line. Anything else would mean that it was glued to the progress
        // text.
        EXPECT_TRUE(before.empty() || before.ends_with("\n") || before.ends_with("\r\x1b[K"))
            << before;
    }
    EXPECT_EQ(objects, kAnswers.size());
}

TEST(CliBulk, MoreNamesThanTheBulkLimitGoInSeveralRequests) {
    EchoService service;
    std::string labels;
    // Makes n0 to n10000, one more than a single request takes.
    for (int i = 0; i < 10001; ++i) {
        labels += "n" + std::to_string(i) + "\n";
    }
    CommandSpec spec;
    spec.input = labels;
    const CommandResult result = check({"--json", "--service", service.address(), "-"}, spec);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto bodies = service.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(bodies[0]).size(), 10000u);
    // The first request is filled up to 10000 names and the second carries just the rest.
    EXPECT_EQ(nlohmann::json::parse(bodies[1]), nlohmann::json({"n10000.com"}));
    // One line for each name, whichever request it went in.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 10001);
}

TEST(CliBulk, RequestBodiesStayWithinTheServicesBodyLimit) {
    EchoService service;
    // 5 000 names of 249 octets make about 1.3 MB of JSON, more than one request may carry.
    const std::string middle = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(48, 'd');
    std::string names;
    for (int i = 0; i < 5000; ++i) {
        // Counting from 10000 keeps the number at five digits, so each name has the same length:
        // 240 + 5 + 4 = 249 octets. The last label before .com is 48 + 5 = 53 long, within the
        // limit of 63.
        names += middle + std::to_string(10000 + i) + ".com\n";
    }
    // Text that cannot be a name is answered here and never sent.
    names += std::string(2000, 'x') + ".com\n";
    CommandSpec spec;
    spec.input = names;
    const CommandResult result = check({"--json", "--service", service.address(), "-"}, spec);
    EXPECT_EQ(result.status, 2) << result.err;
    const auto bodies = service.bodies();
    // 5000 names are below the count limit of 10000, so here it is the size of the body that
    // forces the second request.
    ASSERT_EQ(bodies.size(), 2u);
    std::size_t sent = 0;
    for (const std::string& body : bodies) {
        EXPECT_LE(body.size(), domainreg::service::kMaxBulkBody);
        sent += nlohmann::json::parse(body).size();
    }
    // The overlong name is missing from this sum, yet it has a line of its own in the output,
    // which makes 5001 there.
    EXPECT_EQ(sent, 5000u);
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 5001);
    EXPECT_NE(result.out.find(R"("verdict":"invalid")"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// No service: the command asks the registries itself, fakes on loopback.

class CliAlone : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::filesystem::temp_directory_path() / ("cli-alone-" + std::to_string(getpid()));
        std::filesystem::create_directories(s_dir);
        s_pki = new TestPki;
        s_rdap = new RawServer(tlsServer(*s_pki, CertKind::Good, [](const RecordedRequest& r) {
            const std::string path = requestPath(r.bytes);
            const std::string name = path.substr(path.rfind('/') + 1);
            if (firstLabel(name).starts_with("slow")) {
                return Script{Step::pause(4000),
                              Step::send(rdapReply(404, R"({"errorCode":404})"))};
            }
            return firstLabel(name) == "taken"
                       ? Script{Step::send(rdapReply(200, domainObject(name)))}
                       : Script{Step::send(rdapReply(404, R"({"errorCode":404})"))};
        }));
        ServerOptions whois;
        whois.framing = Framing::Line;
        whois.responder = [](const RecordedRequest& r) {
            const std::string name = r.bytes.substr(0, r.bytes.find_first_of("\r\n"));
            return firstLabel(name) == "taken"
                       ? Script{Step::send("Domain Name: " + name + "\r\n"), Step::close()}
                       : Script{Step::send("No matching record.\r\n"), Step::close()};
        };
        s_whois = new RawServer(whois);
        s_bootstrap = writeFile(
            s_dir / "dns.json",
            R"({"version":"1.0","services":[[["com","net"],["https://127.0.0.1:)" +
                std::to_string(s_rdap->port()) + R"(/rdap/"]],[["biz"],["https://127.0.0.1:)" +
                std::to_string(closedPort()) + R"(/rdap/"]]]})");
    }
    static void TearDownTestSuite() {
        delete s_whois;
        delete s_rdap;
        delete s_pki;
        std::filesystem::remove_all(s_dir);
    }

    // The same options go to the command and to the daemon, so both ask the same fakes. The short
    // timeouts keep a dead registry from holding up the tests.
    static std::vector<std::string> registryOptions() {
        return {"--rdap-bootstrap",  s_bootstrap,
                "--whois",           "cn=127.0.0.1:" + std::to_string(s_whois->port()),
                "--cacert",          s_pki->caFile(),
                "--lookup-timeout",  "5",
                "--connect-timeout", "1"};
    }

    // name -> the answer object, from NDJSON text.
    static std::map<std::string, nlohmann::json> byName(const std::string& text) {
        // Keyed by input because the order of the answers is not fixed. Should an input come
        // twice, the later answer replaces the earlier, so the size checks in the tests would
        // notice.
        std::map<std::string, nlohmann::json> answers;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            auto answer = nlohmann::json::parse(text.substr(start, end - start));
            answers[answer["input"].get<std::string>()] = answer;
        }
        return answers;
    }

    static inline std::filesystem::path s_dir;
    // Pointers, because the servers can be built only in SetUpTestSuite and must go in
    // TearDownTestSuite, not at program exit.
    static inline TestPki* s_pki = nullptr;
    static inline RawServer* s_rdap = nullptr;
    static inline RawServer* s_whois = nullptr;
    static inline std::string s_bootstrap;
};

TEST_F(CliAlone, AsksTheRegistriesItselfAndSaysSoOnce) {
    const std::string service = "127.0.0.1:" + std::to_string(closedPort());
    const CommandResult result =
        check(with(with({"--json", "--service", service}, registryOptions()),
                   {"-s", "com,cn", "taken", "nobody", "中文"}));
    EXPECT_EQ(result.status, 0) << result.err;
    // Compares all of standard error, so the notice must come exactly once although six names are
    // looked up.
    EXPECT_EQ(result.err, "domainreg-check: no check service answers at " + service +
                              "; asking the registries from this process\n");
    const auto answers = byName(result.out);
    struct Row {
        const char* input;
        const char* name;
        const char* unicode;
        const char* verdict;
        const char* source;
    };
    // The suffix decides the source: com is answered over RDAP and cn over WHOIS. 中文 goes to both
    // in its Punycode form, while unicode keeps the readable one.
    const Row rows[] = {
        {"taken.com", "taken.com", "taken.com", "registered", "rdap"},
        {"taken.cn", "taken.cn", "taken.cn", "registered", "whois"},
        {"nobody.com", "nobody.com", "nobody.com", "free", "rdap"},
        {"nobody.cn", "nobody.cn", "nobody.cn", "free", "whois"},
        {"中文.com", "xn--fiq228c.com", "中文.com", "free", "rdap"},
        {"中文.cn", "xn--fiq228c.cn", "中文.cn", "free", "whois"},
    };
    ASSERT_EQ(answers.size(), std::size(rows)) << result.out;
    for (const Row& row : rows) {
        const auto found = answers.find(row.input);
        ASSERT_NE(found, answers.end()) << row.input;
        const nlohmann::json& answer = found->second;
        EXPECT_EQ(answer["name"], row.name) << answer;
        EXPECT_EQ(answer["unicode"], row.unicode) << answer;
        EXPECT_EQ(answer["verdict"], row.verdict) << answer;
        EXPECT_EQ(answer["source"], row.source) << answer;
        // Only its presence is checked, as the value is the time of the lookup.
        EXPECT_TRUE(answer.contains("checked_at")) << answer;
    }
}

TEST_F(CliAlone, NamesWithoutARegistryAreInvalidAndUnreachableOnesUnknown) {
    const std::string service = "127.0.0.1:" + std::to_string(closedPort());
    const CommandResult result =
        check(with(with({"--json", "--service", service}, registryOptions()),
                   {"taken.com", "a.b.com", "x.nowhere", "gone.biz"}));
    // gone.biz alone would give 1; the two invalid names raise the status to 2.
    EXPECT_EQ(result.status, 2) << result.err;
    const auto answers = byName(result.out);
    ASSERT_EQ(answers.size(), 4u) << result.out;
    EXPECT_EQ(answers.at("taken.com")["verdict"], "registered");
    // The name has two labels before its suffix com, and it is refused rather than looked up.
    EXPECT_EQ(answers.at("a.b.com")["verdict"], "invalid");
    EXPECT_EQ(answers.at("x.nowhere")["verdict"], "invalid");
    EXPECT_EQ(answers.at("gone.biz")["verdict"], "unknown");  // its registry refuses
    // An unknown verdict has to carry a reason; the text depends on how the connection failed and
    // is left open.
    EXPECT_FALSE(answers.at("gone.biz")["reason"].get<std::string>().empty());
}

// ---------------------------------------------------------------------------------------------
// Against the real daemon and the same fakes: the service's answers and the command's own are
// the same objects.

TEST_F(CliAlone, TheServiceAndTheCommandsOwnEngineGiveTheSameAnswers) {
    // The comparison below includes the source field, and an answer marked cache could not equal
    // one just looked up. Both TTLs are therefore given as 0.
    DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE,
                         with(registryOptions(), {"--ttl-registered", "0", "--ttl-free", "0"}));
    const std::vector<std::string> names = {"-s",   "com,cn",    "taken",     "nobody",
                                            "中文", "bad..name", "x.nowhere", "gone.biz"};
    const std::string service = "127.0.0.1:" + std::to_string(daemon.port());
    const CommandResult asked = check(with({"--json", "--service", service}, names));
    const std::string nobody = "127.0.0.1:" + std::to_string(closedPort());
    const CommandResult alone =
        check(with(with({"--json", "--service", nobody}, registryOptions()), names));
    EXPECT_EQ(asked.status, 2) << asked.err;
    EXPECT_EQ(alone.status, 2) << alone.err;
    EXPECT_EQ(asked.err.find("no check service"), std::string::npos) << asked.err;

    auto fromService = byName(asked.out);
    auto fromEngine = byName(alone.out);
    // Three labels under two suffixes make 6 names, and the three whole names bring the count to
    // 9.
    ASSERT_EQ(fromService.size(), 9u) << asked.out;
    for (auto& [input, answer] : fromService) {
        ASSERT_TRUE(fromEngine.contains(input)) << input;
        nlohmann::json& own = fromEngine[input];
        // Works on pointers to both objects, so the erase below changes the very objects that are
        // compared afterwards.
        for (nlohmann::json* object : {&answer, &own}) {
            // An invalid name was never asked about and must have no time; each other verdict must
            // have one.
            EXPECT_EQ(object->contains("checked_at"), object->at("verdict") != "invalid")
                << *object;
            object->erase("checked_at");  // when each was asked
        }
        EXPECT_EQ(answer, own) << input;
    }
    EXPECT_EQ(fromService.at("taken.cn")["verdict"], "registered");
    EXPECT_EQ(fromService.at("中文.com")["name"], "xn--fiq228c.com");
    EXPECT_EQ(fromService.at("gone.biz")["verdict"], "unknown");
    EXPECT_EQ(fromService.at("bad..name")["verdict"], "invalid");
}

// The table in the order given, whatever order the service answered in.
TEST_F(CliAlone, TableFromTheDaemon) {
    DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE, registryOptions());
    const CommandResult result = check({"--service", "127.0.0.1:" + std::to_string(daemon.port()),
                                        "-s", "com,cn", "taken", "nobody", "中文"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The name column is as wide as nobody.com; 中文 takes four columns.
    const std::vector<std::string> starts = {
        "name        verdict ", "taken.com   registered", "taken.cn    registered",
        "nobody.com  free",     "nobody.cn   free",       "中文.com    free",
        "中文.cn     free",
    };
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        rows.push_back(result.out.substr(start, end - start));
    }
    // Seven lines, the heading and six names. The check is fatal because the loop below indexes
    // starts by the number of rows.
    ASSERT_EQ(rows.size(), starts.size()) << result.out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Only the start of each line is compared, which covers the order of the names, the width
        // of the first column and the verdict.
        EXPECT_EQ(rows[i].rfind(starts[i], 0), 0u) << rows[i];
    }
}

TEST_F(CliAlone, ListsLongerThanTheDaemonsBulkLimitAreSentInSeveralRequests) {
    std::vector<std::string> options = registryOptions();
    // Six names against a limit of two need at least three requests.
    options.insert(options.end(), {"--bulk-max", "2"});
    DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE, options);
    const CommandResult result =
        check({"--json", "--service", "127.0.0.1:" + std::to_string(daemon.port()), "-s", "com,cn",
               "taken", "nobody", "中文"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The splitting must go unnoticed: no message, and status 0 as for a single request.
    EXPECT_EQ(result.err, "");
    const auto answers = byName(result.out);
    ASSERT_EQ(answers.size(), 6u) << result.out;
    EXPECT_EQ(answers.at("taken.cn")["verdict"], "registered");
    EXPECT_EQ(answers.at("中文.com")["verdict"], "free");
}

// Ctrl-C in the middle of a run against the daemon: what came is written, then a summary, and
// the exit status a shell gives SIGINT.
TEST_F(CliAlone, InterruptWritesWhatCameAndASummary) {
    DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE, registryOptions());
    const std::string service = "127.0.0.1:" + std::to_string(daemon.port());
    struct Row {
        const char* what;
        std::vector<std::string> options;
        bool terminal;
        std::string row;  // what the answered name's row holds
    };
    const Row rows[] = {
        {"json into a pipe", {"--json"}, false, R"({"input":"taken.com")"},
        {"table on a terminal", {}, true, "taken.com  registered"},
        // Into a pipe the rows keep the order given, each written once those before it are.
        {"table into a pipe", {}, false, "taken.com  registered"}};
    for (const Row& row : rows) {
        CommandSpec spec;
        spec.stdoutTerminal = row.terminal;
        spec.interruptWhenOutHolds = row.row;
        const auto start = std::chrono::steady_clock::now();
        const CommandResult result =
            checkWithoutColour(with(with(row.options, {"--service", service}),
                                    {"taken.com", "slow1.com", "slow2.com", "slow3.com"}),
                               spec);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms) << row.what;
        EXPECT_EQ(result.status, 130) << row.what << result.err;
        EXPECT_NE(result.out.find(row.row), std::string::npos) << row.what << result.out;
        EXPECT_EQ(result.out.find("slow1"), std::string::npos) << row.what << result.out;
        EXPECT_EQ(result.err,
                  "domainreg-check: interrupted: 1 of 4 names answered; 3 not checked\n")
            << row.what;
    }
}

// A service host that does not resolve counts as no service: the command asks the registries
// itself, and a --service without a port meant 8341.
TEST_F(CliAlone, ServiceHostThatDoesNotResolveFallsBackToTheOwnEngine) {
    const CommandResult result =
        check(with(with({"--json", "--service", "no-such-host.invalid"}, registryOptions()),
                   {"taken.com", "nobody.cn"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err,
              "domainreg-check: no check service answers at no-such-host.invalid:8341; asking "
              "the registries from this process\n");
    const auto answers = byName(result.out);
    ASSERT_EQ(answers.size(), 2u) << result.out;
    EXPECT_EQ(answers.at("taken.com")["verdict"], "registered");
    EXPECT_EQ(answers.at("nobody.cn")["verdict"], "free");
}

// The suffixes from the daemon, or from the command's own tables when no service answers.
TEST_F(CliAlone, ListSuffixesFromTheServiceOrTheOwnTables) {
    DaemonProcess daemon(DOMAINREG_CHECKD_EXECUTABLE, registryOptions());
    const std::string services[] = {"127.0.0.1:" + std::to_string(daemon.port()),
                                    "127.0.0.1:" + std::to_string(closedPort())};
    for (const std::string& service : services) {
        const CommandResult result =
            check(with(with({"--list-suffixes", "--service", service}, registryOptions()), {}));
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string rdap = "https://127.0.0.1:" + std::to_string(s_rdap->port()) + "/rdap/";
        EXPECT_NE(result.out.find("com  "), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(rdap), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("whois   127.0.0.1:" + std::to_string(s_whois->port())),
                  std::string::npos)
            << result.out;
    }
}

}  // namespace
