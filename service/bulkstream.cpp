#include "service/bulkstream.h"

#include <microhttpd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <type_traits>

#include "registry/answers/answerjson.h"
#include "service/logwriter.h"
#include "service/platform.h"

namespace domainreg::service {

namespace {

using Clock = std::chrono::steady_clock;

// Names resolved, or lookups submitted, in one turn of the worker.
constexpr std::size_t kNamesPerTurn = 256;

void countAndLog(const CheckServices& services, const BulkStream& stream, std::string_view name,
                 const Found& found, std::size_t times) {
    const auto elapsed = Clock::now() - stream.begun;
    for (std::size_t i = 0; i < times; ++i) {
        services.metrics.countCheck(found.verdict, elapsed);
    }
    services.log.write(checkLogLine(stream.client, name, found.verdict, found.source, found.reason,
                                    elapsed, kBulkEndpoint));
}

// On the engine's thread: a looked-up name's lines, one per input that asked for it.
void bulkAnswered(BulkStream& stream, std::uint32_t index, const registry::LookupResult& raw) {
    const CheckServices& services = stream.setup->services;
    const std::string_view name = stream.names.name(index);
    const std::string_view unicode = stream.names.unicode(index);
    const std::size_t inputs = stream.names.inputCount(index);
    if (raw.verdict == registry::Verdict::Unknown && raw.detail == "cancelled" &&
        stream.cancelled->load()) {
        // Not a check: no registry was asked, and nobody is there to read an answer.
        services.metrics.countCancelled(inputs);
        stream.lookupDone({}, inputs);  // may let go of the stream
        return;
    }
    const Found found = fromLookup(stream.setup->checker.settle(name, raw));
    countAndLog(services, stream, name, found, inputs);
    std::vector<std::string> lines;
    lines.reserve(inputs);
    for (std::size_t which = 0; which < inputs; ++which) {
        lines.push_back(foundJson(name, unicode, found, stream.names.input(index, which)) + '\n');
    }
    stream.lookupDone(std::move(lines));  // may let go of the stream
}

// Answers at hand go into the stream first; the rest wait to be looked up. False when the
// client has too many names waiting already.
bool startLookups(BulkWork& work) {
    const CheckServices& services = work.setup->services;
    const std::string& client = work.client;
    auto stream = std::make_shared<BulkStream>();
    stream->setup = work.setup;
    stream->resume = work.resume;
    stream->connection = work.connection;
    stream->fd = work.fd;
    stream->client = client;
    stream->begun = work.begun;
    services.metrics.countBulkNames(work.body.names.size());
    std::vector<std::string>& ready = work.ready;
    std::vector<const BulkWork::Wanted*>& lookups = work.lookups;
    for (const BulkWork::Wanted& item : work.wanted) {
        const auto found = work.setup->checker.answerAtHand(item.name.name);
        if (!found) {
            lookups.push_back(&item);
            continue;
        }
        countAndLog(services, *stream, item.name.name, *found, item.inputs.size());
        for (const std::string_view input : item.inputs) {
            ready.push_back(foundJson(item.name.name, item.name.unicodeName, *found, input) + '\n');
        }
    }
    // With a shared cache a name also waits on another instance's lookup or on a
    // registry's back-off, outside the engine: the shared lookups count it throughout.
    // This client's earlier bulks have all been submitted by now (its turns come in order).
    const std::size_t queued = work.setup->checker.queuedFor(client);
    if (queued + lookups.size() > work.setup->maxQueuedPerClient) {
        *work.refusal = {MHD_HTTP_TOO_MANY_REQUESTS,
                         "too many names waiting for this address: at most " +
                             std::to_string(work.setup->maxQueuedPerClient)};
        return false;
    }
    std::size_t inputs = 0;
    std::size_t bytes = 0;
    for (const BulkWork::Wanted* item : lookups) {
        inputs += item->inputs.size();
        bytes += item->name.name.size() + item->name.unicodeName.size();
        for (const std::string_view input : item->inputs) {
            bytes += input.size();
        }
    }
    stream->names.reserve(lookups.size(), inputs, bytes);
    for (const BulkWork::Wanted* item : lookups) {
        stream->names.add(item->name.name, item->name.unicodeName, item->inputs);
    }
    stream->lines.assign(std::make_move_iterator(ready.begin()),
                         std::make_move_iterator(ready.end()));
    stream->outstanding = lookups.size();
    if (!lookups.empty()) {
        stream->self = stream;
    }
    *work.published = stream;
    work.stream = std::move(stream);
    return true;
}

// Submits the next slice of the lookups; true once all are.
bool submitLookups(BulkWork& work) {
    BulkStream* stream = work.stream.get();
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::min(work.lookups.size(), work.submitted + kNamesPerTurn));
    for (std::uint32_t index = work.submitted; index < end; ++index) {
        const BulkWork::Wanted& item = *work.lookups[index];
        registry::LookupRequest lookup{
            item.name.name,
            item.suffix,
            work.client,
            true,
            stream->cancelled,
            0,
            [stream](const registry::RegistryWait& wait) { stream->event(waitLine(wait)); },
            item.route};
        const auto done = [stream, index](const registry::LookupResult& raw) {
            bulkAnswered(*stream, index, raw);
        };
        // Small enough for std::function to hold without a block of its own.
        static_assert(sizeof done <= 2 * sizeof(void*) &&
                      std::is_trivially_copyable_v<decltype(done)>);
        work.setup->checker.submit(std::move(lookup), done);
    }
    work.submitted = end;
    return end == work.lookups.size();
}

}  // namespace

std::string waitLine(const registry::RegistryWait& wait) {
    // Keys in the order the API documents them.
    return R"({"event":"wait","registry":)" +
           nlohmann::json(wait.registry)
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           R"(,"waiting":)" + std::to_string(wait.waiting) + R"(,"seconds":)" +
           std::to_string(wait.seconds.count()) + "}\n";
}

void BulkStream::event(std::string line) {
    std::lock_guard lock(mutex);
    if (closed || outstanding == 0) {
        return;
    }
    lines.push_back(std::move(line));
    lastWritten = Clock::now();
    if (suspended) {
        suspended = false;
        resume();
    }
}

void BulkStream::heartbeat(Clock::time_point now, Clock::duration quiet) {
    {
        std::lock_guard lock(mutex);
        if (now - lastWritten < quiet || !lines.empty()) {
            return;
        }
    }
    event(std::string(kHeartbeatLine));
}

void BulkStream::lookupDone(std::vector<std::string> more, std::size_t cancelledInputs) {
    std::shared_ptr<BulkStream> last;  // let go once the lock is released
    std::lock_guard lock(mutex);
    cancelledNames += cancelledInputs;
    if (--outstanding == 0) {
        last = std::move(self);
        if (cancelledNames > 0) {
            logCancelled();
        }
    }
    if (closed) {
        return;
    }
    if (platform::peerClosed(fd)) {
        cancelled->store(true);
    }
    for (std::string& line : more) {
        lines.push_back(std::move(line));
    }
    if (suspended) {
        suspended = false;
        resume();
    }
}

void BulkStream::close() {
    std::lock_guard lock(mutex);
    closed = true;
    cancelled->store(true);
}

void BulkStream::leave() {
    std::lock_guard lock(mutex);
    if (closed) {
        return;
    }
    gone = true;
    cancelled->store(true);
    if (suspended) {
        suspended = false;
        resume();
    }
}

void BulkStream::logCancelled() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    setup->services.log.write(logTime() + ' ' + client + " - cancelled " +
                              std::to_string(cancelledNames) + " names, the client went away " +
                              std::to_string(elapsed) + "ms " + std::string(kBulkEndpoint) + '\n');
}

// On the worker thread, one slice: reads the body, resolves its names, answers what is at
// hand and submits the rest; or leaves the refusal in `*work.refusal`. True once done.
bool stepBulk(BulkWork& work) {
    const CheckServices& services = work.setup->services;
    if (!work.bodyRead) {
        work.bodyRead = true;
        work.body = readBulkBody(*work.requestBody, bodyTypeFor(work.type, *work.requestBody),
                                 work.setup->bulkMax);
        work.dropBody();
        if (work.body.status != 0) {
            *work.refusal = {work.body.status, work.body.error};
            return true;
        }
        // Sized once: growing them would leave the worker's heap larger for as long as the
        // names wait.
        work.wanted.reserve(work.body.names.size());
        work.byName.reserve(work.body.names.size());
        return false;
    }
    if (work.resolved < work.body.names.size()) {
        const std::size_t end = std::min(work.body.names.size(), work.resolved + kNamesPerTurn);
        for (; work.resolved < end; ++work.resolved) {
            const std::string& input = work.body.names[work.resolved];
            ApiName resolved = services.suffixes.resolve(input);
            if (!resolved.ok()) {
                services.metrics.countInvalidName();
                work.ready.push_back(registry::invalidJson(input, resolved.error,
                                                           resolved.reasonCode,
                                                           resolved.reducedFrom) +
                                     '\n');
                continue;
            }
            const auto [at, added] = work.byName.emplace(resolved.domain.name, work.wanted.size());
            if (added) {
                work.wanted.push_back({std::move(resolved.domain),
                                       std::move(resolved.suffix),
                                       {},
                                       std::move(resolved.route)});
            }
            work.wanted[at->second].inputs.push_back(input);
        }
        return false;
    }
    if (!work.stream && !startLookups(work)) {
        return true;
    }
    return submitLookups(work);
}

}  // namespace domainreg::service
