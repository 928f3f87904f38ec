// Reading stored answers on the caller's own loop, against a real Redis: what counts as an
// answer, replies kept with their reads, and a store that is slow, gone or back again.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "registry/fleet/sharedreader.h"
#include "registry/fleet/sharedstore.h"
#include "tests/support/fleet.h"

namespace {

using namespace domainreg::registry;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = SharedReader::Outcome;

struct TempDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("sharedreader-test-" + std::to_string(::getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// One read's outcome, once it came.
struct Read {
    std::optional<Outcome> outcome;
    std::optional<SharedAnswer> found;
};

// A Redis and a reader of it, driven by a small poll loop as the front's loop drives it.
class SharedReaderTest : public ::testing::Test {
protected:
    SharedReaderTest() : redis(dir.path) {}

    void SetUp() override { makeReader(redis.url()); }

    void makeReader(const std::string& url) {
        std::string error;
        config.endpoint = *parseSharedEndpoint(url, &error);
        reader.reset();
        reader = std::make_unique<SharedReader>(config, nullptr);
    }

    // Runs the loop until `done` holds or `limit` passes; false on the latter.
    bool drive(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= end) {
                return false;
            }
            reader->adopt();
            const SharedReader::Interest want = reader->interest();
            pollfd watched{want.fd, static_cast<short>(POLLIN | (want.write ? POLLOUT : 0)), 0};
            ::poll(&watched, want.fd >= 0 ? 1 : 0, 5);
            if (want.fd >= 0) {
                reader->handle((watched.revents & (POLLIN | POLLERR | POLLHUP)) != 0,
                               (watched.revents & POLLOUT) != 0);
            }
            reader->expire(Clock::now());
        }
        return true;
    }

    // Sends a read once the reader takes it (the first ones start its connection).
    bool ask(const std::string& name, Read& read) {
        const auto done = [&read](Outcome outcome, std::optional<SharedAnswer> found) {
            read.outcome = outcome;
            read.found = std::move(found);
        };
        return drive([&] { return reader->get(name, done); });
    }

    Read readOne(const std::string& name) {
        Read read;
        EXPECT_TRUE(ask(name, read));
        EXPECT_TRUE(drive([&] { return read.outcome.has_value(); }));
        return read;
    }

    void storeValue(const std::string& name, const std::string& value) {
        ASSERT_EQ(redis.command({"SET", "domainreg:answer:" + name, value}), "OK");
    }

    static std::string storedFor(std::chrono::system_clock::duration life) {
        SharedAnswer stored;
        stored.answer.verdict = Verdict::Registered;
        stored.answer.host = "rdap.example";
        stored.answer.checkedAt = std::chrono::system_clock::now();
        stored.answer.details.registrar = "Example Registrar";
        stored.expiresAt = stored.answer.checkedAt + life;
        return encodeSharedAnswer(stored);
    }

    TempDir dir;
    testing_support::RedisServer redis;
    SharedStoreConfig config;
    std::unique_ptr<SharedReader> reader;
};

TEST_F(SharedReaderTest, OnlyAStoredAnswerStillAliveIsAHit) {
    storeValue("alive.com", storedFor(1h));
    storeValue("lapsed.com", storedFor(-1s));
    storeValue("garbage.com", "not an answer");
    storeValue("newer.com", R"({"v":9,"verdict":"free"})");
    ASSERT_EQ(redis.command({"RPUSH", "domainreg:answer:list.com", "x"}), "");
    struct Row {
        const char* name;
        Outcome outcome;
    };
    constexpr Row kRows[] = {
        {"alive.com", Outcome::Hit},   {"nothing.com", Outcome::Miss},
        {"lapsed.com", Outcome::Miss}, {"garbage.com", Outcome::Miss},
        {"newer.com", Outcome::Miss},  {"list.com", Outcome::Miss},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const Read read = readOne(row.name);
        ASSERT_EQ(read.outcome, row.outcome);
        EXPECT_EQ(read.found.has_value(), row.outcome == Outcome::Hit);
    }
    const Read hit = readOne("alive.com");
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.found->answer.verdict, Verdict::Registered);
    EXPECT_EQ(hit.found->answer.host, "rdap.example");
    EXPECT_EQ(hit.found->answer.details.registrar, "Example Registrar");
    EXPECT_EQ(reader->counters().hits, 2u);
    EXPECT_EQ(reader->counters().failures, 0u);
}

// Many reads in flight on the one connection: each gets the reply to its own name.
TEST_F(SharedReaderTest, PipelinedReadsEachGetTheirOwnReply) {
    constexpr int kNames = 200;
    for (int i = 0; i < kNames; i += 2) {
        storeValue("n" + std::to_string(i) + ".com", storedFor(1h));
    }
    Read first;
    ASSERT_TRUE(ask("n0.com", first));  // connected from here on
    std::vector<Read> reads(kNames);
    for (int i = 0; i < kNames; ++i) {
        ASSERT_TRUE(reader->get("n" + std::to_string(i) + ".com",
                                [&reads, i](Outcome outcome, std::optional<SharedAnswer> found) {
                                    reads[i].outcome = outcome;
                                    reads[i].found = std::move(found);
                                }));
    }
    ASSERT_TRUE(drive([&] { return reads.back().outcome.has_value(); }));
    for (int i = 0; i < kNames; ++i) {
        ASSERT_EQ(reads[i].outcome, i % 2 == 0 ? Outcome::Hit : Outcome::Miss) << i;
    }
}

TEST_F(SharedReaderTest, ReadsAtEachKindOfAddress) {
    storeValue("elsewhere.com", storedFor(1h));
    ASSERT_EQ(redis.command({"MOVE", "domainreg:answer:elsewhere.com", "3"}), "");
    struct Row {
        std::string url;
        Outcome outcome;
    };
    const Row rows[] = {
        {redis.url(), Outcome::Miss},
        {redis.url() + "/3", Outcome::Hit},
        {"unix://" + redis.socketPath().string(), Outcome::Miss},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        makeReader(row.url);
        EXPECT_EQ(readOne("elsewhere.com").outcome, row.outcome);
    }
    storeValue("here.com", storedFor(1h));
    EXPECT_EQ(readOne("here.com").outcome, Outcome::Hit);  // over the Unix socket
}

// A paused store fails each read within the time-out; after `breakerFailures` failures the
// reader declines reads until its pause ends, then reads again once the store answers.
TEST_F(SharedReaderTest, APausedStoreFailsReadsInTimeAndIsLeftAloneAfterwards) {
    config.timeout = 100ms;
    config.breakerFailures = 2;
    config.breakerPause = 1s;
    makeReader(redis.url());
    storeValue("kept.com", storedFor(1h));
    ASSERT_EQ(readOne("kept.com").outcome, Outcome::Hit);

    redis.signal(SIGSTOP);
    for (int i = 0; i < config.breakerFailures; ++i) {
        Read read;
        const auto start = Clock::now();
        ASSERT_TRUE(ask("kept.com", read));
        ASSERT_TRUE(drive([&] { return read.outcome.has_value(); }));
        EXPECT_EQ(read.outcome, Outcome::Failed);
        EXPECT_LT(Clock::now() - start, config.timeout + 400ms);
    }
    EXPECT_TRUE(reader->counters().breakerOpen);
    EXPECT_FALSE(reader->get("kept.com", [](Outcome, std::optional<SharedAnswer>) {}));
    redis.signal(SIGCONT);

    Read again;
    ASSERT_TRUE(ask("kept.com", again));  // once the pause is over and a connection is made
    ASSERT_TRUE(drive([&] { return again.outcome.has_value(); }));
    EXPECT_EQ(again.outcome, Outcome::Hit);
    EXPECT_FALSE(reader->counters().breakerOpen);
    EXPECT_EQ(reader->counters().failures, 2u);
}

// Reads in flight when the store goes fail at once; once it is back the reader reconnects by
// itself.
TEST_F(SharedReaderTest, AStoreThatGoesAndComesBackIsReadAgain) {
    storeValue("kept.com", storedFor(1h));
    ASSERT_EQ(readOne("kept.com").outcome, Outcome::Hit);
    // Paused, so that the read is surely still waiting when the store goes.
    ASSERT_EQ(redis.command({"CLIENT", "PAUSE", "10000", "ALL"}), "OK");
    Read inFlight;
    ASSERT_TRUE(ask("kept.com", inFlight));
    redis.kill();
    ASSERT_TRUE(drive([&] { return inFlight.outcome.has_value(); }, 1s));
    EXPECT_EQ(inFlight.outcome, Outcome::Failed);

    redis.start();  // empty: nothing was saved
    EXPECT_EQ(readOne("kept.com").outcome, Outcome::Miss);
}

}  // namespace
