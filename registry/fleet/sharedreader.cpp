#include "registry/fleet/sharedreader.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>

#include <utility>

namespace domainreg::registry {

void SharedReader::ContextFree::operator()(redisContext* context) const {
    redisFree(context);
}

SharedReader::SharedReader(SharedStoreConfig config, LogSink log)
    : m_config(std::move(config)),
      m_breaker(m_config.breakerFailures, m_config.breakerPause,
                {"shared cache reads failing", "not tried for", "they succeed",
                 "shared cache reads succeeding again"},
                std::move(log)) {}

SharedReader::~SharedReader() {
    stop();
}

void SharedReader::stop() {
    if (m_connector.joinable()) {
        m_connector.join();
    }
    m_wake = nullptr;
}

bool SharedReader::get(const std::string& name, Done done) {
    adopt();
    if (!m_context) {
        if (!m_breaker.paused(Clock::now())) {
            connect();
        }
        return false;
    }
    const std::string key = sharedKey(m_config.prefix, "answer", name);
    const char* argv[] = {"GET", key.data()};
    const std::size_t lengths[] = {3, key.size()};
    if (redisAppendCommandArgv(m_context.get(), 2, argv, lengths) != REDIS_OK) {
        fail("cannot queue a read");
        return false;
    }
    m_pending.push_back({Clock::now() + m_config.timeout, std::move(done)});
    if (const std::string error = flush(); !error.empty()) {
        // Failed on the loop's next look at the time: never inside this call.
        m_brokenWhy = error;
        m_pending.front().deadline = Clock::time_point::min();
    }
    return true;
}

void SharedReader::connect() {
    if (m_connecting.exchange(true)) {
        return;  // one connection is made at a time
    }
    if (m_connector.joinable()) {
        m_connector.join();  // the last attempt's thread, finished
    }
    m_connector = std::thread([this] {
        std::string error;
        Context context(connectSharedStore(m_config.endpoint, m_config.timeout, &error));
        // From now on the loop drives the socket: nothing may block on it.
        if (context) {
            const int flags = fcntl(context->fd, F_GETFL);
            if (flags < 0 || fcntl(context->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
                error = "cannot make the connection non-blocking";
                context.reset();
            } else {
                context->flags &= ~REDIS_BLOCK;
            }
        }
        {
            std::lock_guard lock(m_madeMutex);
            m_made = std::move(context);
            m_madeError = std::move(error);
            m_madeDone = true;
        }
        if (m_wake) {
            m_wake();
        }
    });
}

void SharedReader::adopt() {
    if (!m_connecting.load(std::memory_order_acquire)) {
        return;
    }
    Context made;
    std::string error;
    {
        std::lock_guard lock(m_madeMutex);
        if (!m_madeDone) {
            return;
        }
        m_madeDone = false;
        made = std::move(m_made);
        error = std::move(m_madeError);
    }
    m_connecting.store(false, std::memory_order_release);
    if (!made) {
        fail(error.empty() ? "cannot connect" : error);
        return;
    }
    m_context = std::move(made);
    ++m_connections;
}

std::string SharedReader::flush() {
    int done = 0;
    if (redisBufferWrite(m_context.get(), &done) != REDIS_OK) {
        return m_context->errstr[0] ? m_context->errstr : "connection lost";
    }
    m_writing = done == 0;
    return {};
}

SharedReader::Interest SharedReader::interest() const {
    return m_context ? Interest{m_context->fd, m_writing, m_connections} : Interest{};
}

void SharedReader::handle(bool readable, bool writable) {
    if (!m_context) {
        return;
    }
    if (writable && m_writing) {
        if (const std::string error = flush(); !error.empty()) {
            fail(error);
            return;
        }
    }
    if (!readable) {
        return;
    }
    if (redisBufferRead(m_context.get()) != REDIS_OK) {
        fail(m_context->errstr[0] ? m_context->errstr : "connection lost");
        return;
    }
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(m_context.get(), &raw) != REDIS_OK) {
            fail("the reply does not parse");
            return;
        }
        if (!raw) {
            return;  // the rest has not come yet
        }
        std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                           freeReplyObject);
        if (m_pending.empty()) {
            fail("a reply nothing asked for");
            return;
        }
        Pending pending = std::move(m_pending.front());
        m_pending.pop_front();
        succeeded();
        // Nothing stored, a key of another type (an error) or a value that cannot be read or
        // is past its life: a miss, which the caller's other way to the store then settles.
        std::optional<SharedAnswer> found;
        if (reply->type == REDIS_REPLY_STRING) {
            found = readableSharedAnswer(std::string_view(reply->str, reply->len));
        }
        if (found) {
            m_breaker.countHit();
            pending.done(Outcome::Hit, std::move(found));
        } else {
            pending.done(Outcome::Miss, std::nullopt);
        }
        if (!m_context) {
            return;  // a callback's read failed the connection
        }
    }
}

std::optional<SharedReader::Clock::time_point> SharedReader::deadline() const {
    if (m_pending.empty()) {
        return std::nullopt;
    }
    return m_pending.front().deadline;
}

void SharedReader::expire(Clock::time_point now) {
    if (!m_pending.empty() && m_pending.front().deadline <= now) {
        fail(!m_brokenWhy.empty()
                 ? m_brokenWhy
                 : "no answer within " + std::to_string(m_config.timeout.count()) + " ms");
    }
}

void SharedReader::fail(const std::string& why) {
    // The connection goes: replies still due on it could no longer be told apart.
    m_context.reset();
    m_writing = false;
    m_brokenWhy.clear();
    std::deque<Pending> failed = std::move(m_pending);
    m_pending.clear();
    m_breaker.failed(why);
    for (Pending& pending : failed) {
        pending.done(Outcome::Failed, std::nullopt);
    }
}

void SharedReader::succeeded() {
    m_breaker.succeeded();
}

SharedReader::Counters SharedReader::counters() const {
    return m_breaker.counters();
}

}  // namespace domainreg::registry
