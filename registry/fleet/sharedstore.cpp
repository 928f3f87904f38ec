#include "registry/fleet/sharedstore.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "core/asciitext.h"
#include "registry/fleet/storedvalue.h"

namespace domainreg::registry {

// The Lua scripts the store runs, compiled in from registry/fleet/lua/*.lua (each file says what
// its script does, with its KEYS and ARGV).
std::string_view luaFetchOrClaim();
std::string_view luaRelease();
std::string_view luaRenew();
std::string_view luaPace();
std::string_view luaTurnUsed();

namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::size_t kBatchLimit = 512;  // commands sent in one round trip at the most
// Looks at waiting names read by one MGET at the most (two keys each).
constexpr std::size_t kLooksPerRead = 256;
// Claims renewed by one command at the most.
constexpr std::size_t kRenewChunk = 256;
// How often in a claim's life it is renewed: a store thread held up (a slow batch, a busy
// machine) for most of the life still keeps its claims.
constexpr int kRenewalsPerLife = 5;

timeval toTimeval(milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

std::string randomOwner() {
    std::random_device device;
    std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
    return std::to_string(getpid()) + "-" + std::to_string(generator());
}

bool parseInt(std::string_view text, int& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// A command's words as hiredis takes them; they point into `words`.
struct Argv {
    explicit Argv(const std::vector<std::string>& words) {
        for (const std::string& word : words) {
            argv.push_back(word.data());
            lengths.push_back(word.size());
        }
    }
    int count() const { return static_cast<int>(argv.size()); }
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
};

}  // namespace

std::optional<SharedEndpoint> parseSharedEndpoint(std::string_view url, std::string* error) {
    SharedEndpoint endpoint;
    constexpr std::string_view kUnix = "unix://", kRedis = "redis://";
    if (url.substr(0, kUnix.size()) == kUnix) {
        endpoint.socketPath = url.substr(kUnix.size());
        if (endpoint.socketPath.empty() || endpoint.socketPath.front() != '/') {
            *error = "a unix:// address needs an absolute path";
            return std::nullopt;
        }
        return endpoint;
    }
    if (url.substr(0, kRedis.size()) != kRedis) {
        *error = "expected redis://HOST:PORT[/DB] or unix:///path";
        return std::nullopt;
    }
    std::string_view rest = url.substr(kRedis.size());
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (!parseInt(rest.substr(slash + 1), endpoint.database) || endpoint.database < 0) {
            *error = "the database must be a number";
            return std::nullopt;
        }
        rest = rest.substr(0, slash);
    }
    std::string_view port;
    bool hasPort = false;
    if (!rest.empty() && rest.front() == '[') {  // [IPv6]:PORT
        const auto close = rest.find(']');
        if (close == std::string_view::npos ||
            (close + 1 < rest.size() && rest[close + 1] != ':')) {
            *error = "an IPv6 address goes in brackets";
            return std::nullopt;
        }
        hasPort = close + 1 < rest.size();
        port = hasPort ? rest.substr(close + 2) : std::string_view{};
        rest = rest.substr(1, close - 1);
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        hasPort = true;
        port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    if (hasPort) {
        const auto parsed = parsePort(port);
        if (!parsed) {
            *error = "the port must be a number from 1 to 65535";
            return std::nullopt;
        }
        endpoint.port = *parsed;
    }
    if (rest.empty()) {
        *error = "the address names no host";
        return std::nullopt;
    }
    endpoint.host = rest;
    return endpoint;
}

struct SharedStore::Command {
    enum class Kind { FetchOrClaim, Set, Release, Renew, Pace, TurnUsed, Timer, Looks };
    Kind kind = Kind::Set;
    // EVALSHA's words leave the digest (args[1]) empty: each connection puts in its own.
    std::vector<std::string> args;
    FetchCallback fetchDone;
    bool poll = false;
    milliseconds claimLife{0};  // FetchOrClaim
    std::size_t renewed = 0;    // Renew: claims, from args[3] on
    PaceCallback paceDone;
    // FetchOrClaim: a plain GET of the answer goes first, as most fetches find one; the
    // script, which decides atomically, runs only when that finds nothing usable.
    bool answerFirst = true;
    std::string holder;  // FetchOrClaim from awaitAnswer: the claim's holder last seen
    // Looks: the looks at one registry's names read together, and that registry.
    std::vector<Command> looks;
    std::string registry;

    // FetchOrClaim: what was stored could not be read; asks again without it.
    static constexpr std::size_t kAnswerKey = 3, kClaimKey = 4, kSkipAnswer = 8,
                                 kCheckBackOff = 9;  // in `args`
    void passOver(std::size_t flag) { args[flag] = flag == kSkipAnswer ? "1" : "0"; }

    // Answers the caller as if the store were away.
    void unavailable() const {
        for (const Command& look : looks) {
            look.unavailable();
        }
        if (fetchDone) {
            fetchDone(Fetch{});
        }
        if (paceDone) {
            paceDone(milliseconds{0});
        }
    }
};

struct SharedStore::Connection {
    struct Free {
        void operator()(redisContext* c) const { redisFree(c); }
    };
    std::unique_ptr<redisContext, Free> context;
    // Digests of the scripts as this server has loaded them.
    std::string fetchOrClaimSha;
    std::string releaseSha;
    std::string renewSha;
    std::string paceSha;
    std::string turnUsedSha;

    const std::string& digestFor(Command::Kind kind) const;
};

const std::string& SharedStore::Connection::digestFor(Command::Kind kind) const {
    switch (kind) {
        case Command::Kind::Release:
            return releaseSha;
        case Command::Kind::Renew:
            return renewSha;
        case Command::Kind::Pace:
            return paceSha;
        case Command::Kind::TurnUsed:
            return turnUsedSha;
        case Command::Kind::FetchOrClaim:
        case Command::Kind::Set:
        case Command::Kind::Timer:
        case Command::Kind::Looks:
            break;
    }
    return fetchOrClaimSha;
}

SharedStore::SharedStore(SharedStoreConfig config, LogSink log)
    : m_config(std::move(config)),
      m_owner(randomOwner()),
      m_breaker(m_config.breakerFailures, m_config.breakerPause,
                {"shared cache unavailable", "not asked for", "it answers",
                 "shared cache answering again"},
                std::move(log)),
      m_thread([this] { run(); }) {}

SharedStore::~SharedStore() {
    shutdown();
}

std::string sharedKey(std::string_view prefix, std::string_view kind, std::string_view name) {
    std::string k(prefix);
    k += kind;
    k += ':';
    k += name;
    return k;
}

std::string SharedStore::key(std::string_view kind, std::string_view name) const {
    return sharedKey(m_config.prefix, kind, name);
}

std::chrono::seconds SharedStore::ttlFor(const AnswerCache::Answer& answer) const {
    switch (answer.verdict) {
        case Verdict::Registered:
        case Verdict::Reserved:
            return m_config.ttlRegistered;
        case Verdict::Free:
            return m_config.ttlFree;
        case Verdict::Unknown:
            break;
    }
    return std::chrono::seconds{0};
}

SharedStore::Command SharedStore::fetchCommand(const std::string& name, const std::string& registry,
                                               milliseconds claimLife, FetchCallback done) const {
    const milliseconds life = std::max(claimLife, milliseconds{1});
    Command command;
    command.kind = Command::Kind::FetchOrClaim;
    command.args = {
        "EVALSHA",
        {},
        "3",
        key("answer", name),
        key("claim", name),
        key("backoff", registry),
        m_owner,
        std::to_string(life.count()),
        "0",
        registry.empty() ? "0" : "1",
        std::to_string(duration_cast<milliseconds>(kLongestStoredBackOff).count()),
        std::to_string(std::clamp(m_config.strayClaimLife, milliseconds{1}, life).count())};
    command.fetchDone = std::move(done);
    command.claimLife = life;
    return command;
}

void SharedStore::fetchOrClaim(const std::string& name, const std::string& registry,
                               milliseconds claimLife, FetchCallback done, milliseconds after,
                               bool readFirst) {
    Command command = fetchCommand(name, registry, claimLife, std::move(done));
    command.answerFirst = readFirst;
    command.poll = after.count() > 0;
    submit(std::move(command), after);
}

void SharedStore::awaitAnswer(const std::string& name, const std::string& registry,
                              const std::string& holder, milliseconds claimLife, FetchCallback done,
                              milliseconds after) {
    Command look = fetchCommand(name, registry, claimLife, std::move(done));
    look.answerFirst = false;  // the MGET reads the answer; the script, if asked, reads it again
    look.poll = true;
    look.holder = holder;
    std::unique_lock lock(m_mutex);
    if (m_stopping) {
        lock.unlock();
        look.unavailable();
        return;
    }
    // The registry's open read is brought forward to the earliest look that joins it.
    const auto due = SteadyClock::now() + after;
    auto open = m_openLooks.find(registry);
    if (open == m_openLooks.end() || open->second->second->looks.size() >= kLooksPerRead) {
        auto read = std::make_unique<Command>();
        read->kind = Command::Kind::Looks;
        read->registry = registry;
        open = m_openLooks.insert_or_assign(registry, m_queue.emplace(due, std::move(read))).first;
    } else if (due < open->second->first) {
        auto node = m_queue.extract(open->second);
        node.key() = due;
        open->second = m_queue.insert(std::move(node));
    }
    open->second->second->looks.push_back(std::move(look));
    lock.unlock();
    m_wake.notify_one();
}

void SharedStore::store(const std::string& name, const AnswerCache::Answer& answer) {
    const std::chrono::seconds ttl = ttlFor(answer);
    if (ttl.count() <= 0) {
        return;
    }
    const auto value = encodeSharedAnswer({answer, SystemClock::now() + ttl});
    Command command;
    command.args = {"SET", key("answer", name), value, "PX",
                    std::to_string(duration_cast<milliseconds>(ttl).count())};
    submit(std::move(command));
}

void SharedStore::release(const std::string& name) {
    Command command;
    command.kind = Command::Kind::Release;
    command.args = {"EVALSHA", {}, "1", key("claim", name), m_owner};
    {
        std::lock_guard lock(m_mutex);
        m_held.erase(command.args[3]);
    }
    submit(std::move(command));
}

void SharedStore::hold(const std::string& claimKey, milliseconds life) {
    std::lock_guard lock(m_mutex);
    const auto renewal = SteadyClock::now() + life / kRenewalsPerLife;
    m_held.insert_or_assign(claimKey, Held{life, renewal});
    m_nextRenewal = std::min(m_nextRenewal, renewal);
}

void SharedStore::renewals(std::vector<Command>& batch) {
    const auto now = SteadyClock::now();
    if (m_held.empty() || now < m_nextRenewal) {
        return;
    }
    // Each claim is renewed on its own schedule, a fifth of its life apart, so a long-lived
    // claim (a bulk name waiting its registry's pace) costs the store little however short
    // the others are.
    auto next = SteadyClock::time_point::max();
    Command command;
    for (auto& [claimKey, held] : m_held) {
        if (held.renewal > now) {
            next = std::min(next, held.renewal);
            continue;
        }
        if (command.args.empty()) {
            command.kind = Command::Kind::Renew;
            command.args = {"EVALSHA", {}, "0", m_owner};
        }
        command.args.insert(command.args.begin() + 3 + command.renewed, claimKey);
        command.args.push_back(std::to_string(held.life.count()));
        held.renewal = now + held.life / kRenewalsPerLife;
        next = std::min(next, held.renewal);
        if (++command.renewed == kRenewChunk) {
            command.args[2] = std::to_string(command.renewed);
            batch.push_back(std::move(command));
            command = Command{};
        }
    }
    if (command.renewed > 0) {
        command.args[2] = std::to_string(command.renewed);
        batch.push_back(std::move(command));
    }
    m_nextRenewal = next;
}

void SharedStore::forget(const std::vector<std::string>& claimKeys) {
    std::lock_guard lock(m_mutex);
    for (const std::string& claimKey : claimKeys) {
        m_held.erase(claimKey);
    }
}

void SharedStore::setBackOff(const std::string& registry, SystemClock::time_point until) {
    const auto left = duration_cast<milliseconds>(until - SystemClock::now());
    if (left.count() <= 0) {
        return;
    }
    Command command;
    command.args = {"SET", key("backoff", registry), encodeBackOff(until), "PX",
                    std::to_string(left.count())};
    submit(std::move(command));
}

void SharedStore::pace(const std::string& registry, milliseconds interval, milliseconds life,
                       PaceCallback done) {
    Command command;
    command.kind = Command::Kind::Pace;
    command.args = {"EVALSHA",
                    {},
                    "1",
                    key("turn", registry),
                    m_owner,
                    std::to_string(std::max(life, milliseconds{1}).count()),
                    std::to_string(std::max(interval, milliseconds{1}).count())};
    command.paceDone = std::move(done);
    submit(std::move(command));
}

void SharedStore::turnUsed(const std::string& registry, milliseconds interval) {
    Command command;
    command.kind = Command::Kind::TurnUsed;
    command.args = {"EVALSHA", {},
                    "1",       key("turn", registry),
                    m_owner,   std::to_string(std::max(interval, milliseconds{1}).count())};
    submit(std::move(command));
}

bool SharedStore::later(milliseconds after, std::function<void()> done) {
    Command command;
    command.kind = Command::Kind::Timer;
    command.fetchDone = [done = std::move(done)](const Fetch&) { done(); };
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
        return false;
    }
    m_queue.emplace(SteadyClock::now() + after, std::make_unique<Command>(std::move(command)));
    m_wake.notify_one();
    return true;
}

void SharedStore::submit(Command command, milliseconds after) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) {
        lock.unlock();
        command.unavailable();
        return;
    }
    m_queue.emplace(SteadyClock::now() + after, std::make_unique<Command>(std::move(command)));
    lock.unlock();  // so that the store thread, once woken, need not wait for the lock
    m_wake.notify_one();
}

void SharedStore::shutdown() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

SharedStore::Counters SharedStore::counters() const {
    return m_breaker.counters();
}

void SharedStore::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stopping) {
            break;
        }
        // The next thing due: the first command queued, or the claims' renewal.
        const auto now = SteadyClock::now();
        auto due = m_queue.empty() ? SteadyClock::time_point::max() : m_queue.begin()->first;
        if (!m_held.empty()) {
            due = std::min(due, m_nextRenewal);
        }
        if (due == SteadyClock::time_point::max()) {
            m_wake.wait(lock);
            continue;
        }
        if (due > now) {
            m_wake.wait_until(lock, due);
            continue;
        }
        std::vector<Command> batch;
        std::vector<Command> timers;
        renewals(batch);
        while (!m_queue.empty() && m_queue.begin()->first <= now && batch.size() < kBatchLimit) {
            Command& next = *m_queue.begin()->second;
            if (next.kind == Command::Kind::Looks) {
                // Sent now: later looks start a read of their own.
                const auto open = m_openLooks.find(next.registry);
                if (open != m_openLooks.end() && open->second == m_queue.begin()) {
                    m_openLooks.erase(open);
                }
            }
            (next.kind == Command::Kind::Timer ? timers : batch).push_back(std::move(next));
            m_queue.erase(m_queue.begin());
        }
        lock.unlock();
        for (const Command& timer : timers) {
            timer.unavailable();  // a timer's callback is all it is
        }
        if (!batch.empty()) {
            execute(batch);
        }
        lock.lock();
    }
    // Stopping: everything still queued is answered as if the store were away.
    auto left = std::move(m_queue);
    m_openLooks.clear();
    lock.unlock();
    for (const auto& [due, command] : left) {
        command->unavailable();
    }
    m_connection.reset();
}

redisContext* connectSharedStore(const SharedEndpoint& at, milliseconds timeout,
                                 std::string* error) {
    const timeval limit = toTimeval(timeout);
    std::unique_ptr<redisContext, void (*)(redisContext*)> context(
        at.socketPath.empty() ? redisConnectWithTimeout(at.host.c_str(), at.port, limit)
                              : redisConnectUnixWithTimeout(at.socketPath.c_str(), limit),
        redisFree);
    if (!context || context->err) {
        *error = context ? context->errstr : "out of memory";
        return nullptr;
    }
    if (redisSetTimeout(context.get(), limit) != REDIS_OK) {
        *error = "cannot set the time-out";
        return nullptr;
    }
    if (at.database != 0) {
        auto* reply =
            static_cast<redisReply*>(redisCommand(context.get(), "SELECT %d", at.database));
        const bool selected = reply && reply->type == REDIS_REPLY_STATUS;
        if (!selected) {
            *error = !reply       ? std::string(context->errstr[0] ? context->errstr : "no reply")
                     : reply->str ? std::string(reply->str, reply->len)
                                  : "cannot select the database";
        }
        freeReplyObject(reply);
        if (!selected) {
            return nullptr;
        }
    }
    return context.release();
}

bool SharedStore::ensureConnected(std::string* error) {
    if (m_connection) {
        return true;
    }
    auto connection = std::make_unique<Connection>();
    connection->context.reset(connectSharedStore(m_config.endpoint, m_config.timeout, error));
    redisContext* raw = connection->context.get();
    if (!raw) {
        return false;
    }
    // The scripts, so that each call sends a digest instead of a script.
    const auto setUp = [&](const std::vector<std::string>& words, std::string* result) {
        Argv command(words);
        auto* reply = static_cast<redisReply*>(
            redisCommandArgv(raw, command.count(), command.argv.data(), command.lengths.data()));
        const bool ok =
            reply && (reply->type == REDIS_REPLY_STATUS || reply->type == REDIS_REPLY_STRING);
        *error = !reply ? std::string(raw->errstr[0] ? raw->errstr : "no reply")
                        : std::string(reply->str ? reply->str : "", reply->str ? reply->len : 0);
        if (ok && result) {
            *result = *error;
        }
        freeReplyObject(reply);
        return ok;
    };
    if (!setUp({"SCRIPT", "LOAD", std::string(luaFetchOrClaim())}, &connection->fetchOrClaimSha) ||
        !setUp({"SCRIPT", "LOAD", std::string(luaRelease())}, &connection->releaseSha) ||
        !setUp({"SCRIPT", "LOAD", std::string(luaRenew())}, &connection->renewSha) ||
        !setUp({"SCRIPT", "LOAD", std::string(luaPace())}, &connection->paceSha) ||
        !setUp({"SCRIPT", "LOAD", std::string(luaTurnUsed())}, &connection->turnUsedSha)) {
        return false;
    }
    m_connection = std::move(connection);
    return true;
}

void SharedStore::failed(const std::string& why) {
    m_connection.reset();  // the next attempt starts on a new connection
    m_breaker.failed(why);
}

void SharedStore::succeeded() {
    m_breaker.succeeded();
}

void SharedStore::execute(std::vector<Command>& batch) {
    const auto now = SteadyClock::now();
    std::string error;
    if (m_breaker.paused(now) || !ensureConnected(&error)) {
        if (!m_breaker.paused(now)) {
            failed(error);
        }
        for (const Command& command : batch) {
            command.unavailable();
        }
        return;
    }
    redisContext* context = m_connection->context.get();
    for (const Command& command : batch) {
        if (command.kind == Command::Kind::Looks) {
            std::vector<const char*> argv{"MGET"};
            std::vector<std::size_t> lengths{4};
            for (const Command& look : command.looks) {
                for (const std::size_t at : {Command::kAnswerKey, Command::kClaimKey}) {
                    argv.push_back(look.args[at].data());
                    lengths.push_back(look.args[at].size());
                }
            }
            redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(),
                                   lengths.data());
            continue;
        }
        if (command.kind == Command::Kind::FetchOrClaim && command.answerFirst) {
            const std::string& answerKey = command.args[Command::kAnswerKey];
            const char* argv[] = {"GET", answerKey.data()};
            const std::size_t lengths[] = {3, answerKey.size()};
            redisAppendCommandArgv(context, 2, argv, lengths);
            continue;
        }
        Argv words(command.args);
        if (command.kind != Command::Kind::Set) {
            const std::string& sha = m_connection->digestFor(command.kind);
            words.argv[1] = sha.data();
            words.lengths[1] = sha.size();
        }
        redisAppendCommandArgv(context, words.count(), words.argv.data(), words.lengths.data());
    }
    std::string replyError;
    std::vector<Command> again;  // fetches for the script, or to be claimed without a value
    const auto readable = [](const redisReply& value) {
        return readableSharedAnswer(std::string_view(value.str, value.len));
    };
    const auto hit = [this](Command& command, SharedAnswer found) {
        Fetch fetch;
        fetch.status = Status::Hit;
        fetch.found = std::move(found);
        m_breaker.countHit();
        command.fetchDone(fetch);
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Command& command = batch[i];
        void* raw = nullptr;
        if (redisGetReply(context, &raw) != REDIS_OK || !raw) {
            failed(context->errstr[0] ? context->errstr : "connection lost");
            for (std::size_t j = i; j < batch.size(); ++j) {
                batch[j].unavailable();
            }
            for (const Command& waiting : again) {
                waiting.unavailable();
            }
            return;
        }
        std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                           freeReplyObject);
        if (command.kind == Command::Kind::FetchOrClaim && command.answerFirst) {
            // Nothing, a key of another type (an error), or a value that cannot be read: the
            // script decides, passing over a value already known to be unreadable.
            command.answerFirst = false;
            if (reply->type == REDIS_REPLY_STRING) {
                if (auto found = readable(*reply)) {
                    hit(command, std::move(*found));
                    continue;
                }
                command.passOver(Command::kSkipAnswer);
            }
            again.push_back(std::move(command));
            continue;
        }
        if (reply->type == REDIS_REPLY_ERROR) {
            replyError.assign(reply->str, reply->len);
            command.unavailable();
            continue;
        }
        switch (command.kind) {
            case Command::Kind::FetchOrClaim: {
                Fetch fetch;
                const bool shaped = reply->type == REDIS_REPLY_ARRAY && reply->elements >= 1 &&
                                    reply->element[0]->type == REDIS_REPLY_INTEGER;
                const long long code = shaped ? reply->element[0]->integer : 0;
                const redisReply* value =
                    reply->elements == 2 && reply->element[1]->type == REDIS_REPLY_STRING
                        ? reply->element[1]
                        : nullptr;
                if (code == 1 && value) {
                    if (auto found = readable(*value)) {
                        hit(command, std::move(*found));
                    } else {
                        command.passOver(Command::kSkipAnswer);
                        again.push_back(std::move(command));
                    }
                    break;
                }
                if (code == 4 && value) {
                    const auto until = decodeBackOff(std::string_view(value->str, value->len));
                    if (!until || *until <= SystemClock::now()) {
                        command.passOver(Command::kCheckBackOff);
                        again.push_back(std::move(command));
                        break;
                    }
                    fetch.status = Status::BackedOff;
                    fetch.backOffUntil = *until;
                } else if (code == 2 || code == 3 || code == 5) {
                    if (code == 2) {
                        hold(command.args[Command::kClaimKey], command.claimLife);
                    }
                    if (code == 3 && value) {
                        fetch.holder.assign(value->str, value->len);
                    } else if (code == 5) {
                        fetch.holder = m_owner;
                    }
                    fetch.status = code == 2   ? Status::Claimed
                                   : code == 3 ? Status::HeldElsewhere
                                               : Status::HeldHere;
                    if (!command.poll) {
                        m_breaker.countMiss();
                    }
                } else {
                    replyError = "unexpected reply";
                }
                command.fetchDone(fetch);
                break;
            }
            case Command::Kind::Pace:
                if (reply->type == REDIS_REPLY_INTEGER) {
                    command.paceDone(milliseconds{std::max<long long>(reply->integer, 0)});
                } else {
                    replyError = "unexpected reply";
                    command.unavailable();
                }
                break;
            case Command::Kind::Renew: {
                // Claims no longer this instance's are not renewed again.
                std::vector<std::string> lost;
                for (std::size_t k = 0;
                     reply->type == REDIS_REPLY_ARRAY && k < reply->elements && k < command.renewed;
                     ++k) {
                    if (reply->element[k]->type == REDIS_REPLY_INTEGER &&
                        reply->element[k]->integer == 0) {
                        lost.push_back(command.args[3 + k]);
                    }
                }
                forget(lost);
                break;
            }
            case Command::Kind::Looks: {
                if (reply->type != REDIS_REPLY_ARRAY ||
                    reply->elements != 2 * command.looks.size()) {
                    replyError = "unexpected reply";
                    command.unavailable();
                    break;
                }
                for (std::size_t k = 0; k < command.looks.size(); ++k) {
                    Command& look = command.looks[k];
                    const redisReply& answer = *reply->element[2 * k];
                    const redisReply& claim = *reply->element[2 * k + 1];
                    if (answer.type == REDIS_REPLY_STRING) {
                        if (auto found = readable(answer)) {
                            hit(look, std::move(*found));
                            continue;
                        }
                        look.passOver(Command::kSkipAnswer);
                    }
                    if (claim.type == REDIS_REPLY_STRING && !look.holder.empty() &&
                        std::string_view(claim.str, claim.len) == look.holder) {
                        Fetch fetch;
                        fetch.status =
                            look.holder == m_owner ? Status::HeldHere : Status::HeldElsewhere;
                        fetch.holder = look.holder;
                        look.fetchDone(fetch);
                        continue;
                    }
                    // The claim is gone or someone else's now: the script decides (and gives
                    // a claim that would never end a life).
                    again.push_back(std::move(look));
                }
                break;
            }
            case Command::Kind::Set:
            case Command::Kind::Release:
            case Command::Kind::TurnUsed:
            case Command::Kind::Timer:
                break;
        }
    }
    if (replyError.empty()) {
        succeeded();
    } else {
        failed(replyError);
    }
    if (!again.empty()) {
        std::unique_lock lock(m_mutex);
        if (m_stopping) {
            lock.unlock();
            for (const Command& command : again) {
                command.unavailable();
            }
            return;
        }
        for (Command& command : again) {
            m_queue.emplace(SteadyClock::now(), std::make_unique<Command>(std::move(command)));
        }
    }
}

}  // namespace domainreg::registry
