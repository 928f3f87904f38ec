#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/engine/lookupengine.h"
#include "registry/text/names.h"
#include "service/apirequest.h"
#include "service/checker.h"

struct MHD_Connection;

// A bulk check: its body read into names on the front's worker thread, its lookups, and its
// answers streamed one NDJSON line per input as they come.
namespace domainreg::service {

// The endpoint as the log names it.
inline constexpr std::string_view kBulkEndpoint = "POST /v1/check";
// Bulk stream lines that answer no name: clients skip those of an event they do not know.
inline constexpr std::string_view kHeartbeatLine = "{\"event\":\"heartbeat\"}\n";

// A line telling that a registry makes names wait.
std::string waitLine(const registry::RegistryWait& wait);

// The names a bulk stream waits for, in one block: for each, its A-label, its U-label and the
// inputs that asked for it. A queued name thus costs the front a few offsets and bytes, not
// strings and vectors of its own. An empty U-label or input stands for the A-label itself (an
// ASCII name; an input written just as the service writes the name); no input that is looked
// up is empty.
class BulkNames {
public:
    // Makes room for `names` names, `inputs` inputs and `bytes` bytes of text.
    void reserve(std::size_t names, std::size_t inputs, std::size_t bytes) {
        m_first.reserve(names + 1);
        m_ends.reserve(2 * names + inputs);
        m_text.reserve(bytes);
    }

    // Adds a name and the inputs that asked for it; its index is the count of names before.
    template <typename Inputs>
    void add(std::string_view name, std::string_view unicode, const Inputs& inputs) {
        m_first.push_back(static_cast<std::uint32_t>(m_ends.size()));
        append(name);
        append(unicode == name ? std::string_view{} : unicode);
        for (const std::string_view input : inputs) {
            append(input == name ? std::string_view{} : input);
        }
    }

    std::string_view name(std::size_t index) const { return segment(m_first[index]); }
    std::string_view unicode(std::size_t index) const { return orName(index, 1); }
    std::size_t inputCount(std::size_t index) const { return end(index) - m_first[index] - 2; }
    std::string_view input(std::size_t index, std::size_t which) const {
        return orName(index, 2 + which);
    }

private:
    void append(std::string_view text) {
        m_text.append(text);
        m_ends.push_back(static_cast<std::uint32_t>(m_text.size()));
    }
    std::size_t end(std::size_t index) const {
        return index + 1 < m_first.size() ? m_first[index + 1] : m_ends.size();
    }
    std::string_view segment(std::size_t at) const {
        const std::uint32_t start = at == 0 ? 0 : m_ends[at - 1];
        return std::string_view(m_text).substr(start, m_ends[at] - start);
    }
    std::string_view orName(std::size_t index, std::size_t part) const {
        const std::string_view text = segment(m_first[index] + part);
        return text.empty() ? name(index) : text;
    }

    std::string m_text;
    std::vector<std::uint32_t> m_ends;   // where each segment ends in m_text
    std::vector<std::uint32_t> m_first;  // each name's first segment (its A-label)
};

// What bulk checks need of the service, for as long as their lookups run.
struct BulkSetup {
    const CheckServices& services;
    const Checker& checker;
    std::size_t bulkMax;             // names in one bulk
    std::size_t maxQueuedPerClient;  // names one address may have waiting
};

// Why a bulk was refused once its body was read.
struct BulkRefusal {
    unsigned status = 0;  // 0: none
    std::string error;
};

// A bulk request's answers: lines made on the engine's thread, taken by libmicrohttpd's, each
// only under the mutex. The pending lines are bounded by the bulk's names, one line per name.
struct BulkStream {
    const BulkSetup* setup = nullptr;
    MHD_Connection* connection = nullptr;
    std::function<void()> resume;  // wakes the connection (any thread)
    int fd = -1;                   // the connection's socket, while `closed` is false
    std::string client;
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    const std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    BulkNames names;  // those looked up; written before the first lookup, then only read
    // The stream itself while lookups are outstanding: each lookup's callback holds only a
    // pointer to the stream and the index of its name.
    std::shared_ptr<BulkStream> self;

    std::mutex mutex;
    std::deque<std::string> lines;   // complete lines not yet handed over
    std::size_t offset = 0;          // bytes of lines.front() already handed over
    std::size_t outstanding = 0;     // lookups not yet answered
    bool suspended = false;          // the connection waits for a line
    bool closed = false;             // the request is over: nothing more is wanted
    bool gone = false;               // the client went away: the stream ends at once
    std::size_t cancelledNames = 0;  // inputs dropped unasked once the client had gone
    std::chrono::steady_clock::time_point lastWritten =
        std::chrono::steady_clock::now();  // the last line added or byte handed over

    // Adds a line that answers no name (an event); wakes the connection if it waits.
    void event(std::string line);

    // A heartbeat line when nothing was written for `quiet` while names wait.
    void heartbeat(std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::duration quiet);

    // Adds a lookup's lines (or counts `cancelledInputs` dropped); wakes the connection if it
    // waits for them. A client seen gone has its names still queued cancelled at once, before
    // the engine starts the next of them. The names dropped are logged once, with the last.
    void lookupDone(std::vector<std::string> more, std::size_t cancelledInputs = 0);

    void close();

    // The client's socket says it went away: its names are cancelled now, and the connection,
    // if it waits for a line, is woken to end.
    void leave();

    void logCancelled() const;
};

// A bulk body on its way from bytes to lookups, a slice at each of its client's turns on the
// worker thread, so that a large bulk does not hold other clients' bulks.
struct BulkWork {
    // Set by the front before the first step.
    const BulkSetup* setup = nullptr;
    MHD_Connection* connection = nullptr;
    int fd = -1;  // the connection's socket
    std::chrono::steady_clock::time_point begun;
    std::function<void()> resume;        // wakes the connection (any thread)
    std::string* requestBody = nullptr;  // read once, then let go of with `dropBody`
    std::function<void()> dropBody;
    BulkRefusal* refusal = nullptr;                    // filled when the bulk is refused
    std::shared_ptr<BulkStream>* published = nullptr;  // gets the stream once it is made

    // Each distinct name once, with the inputs that asked for it.
    struct Wanted {
        registry::DomainName name;
        std::string suffix;
        std::vector<std::string_view> inputs;  // in `body`
        std::shared_ptr<const registry::Route> route;
    };
    std::string type;
    std::string client;
    bool bodyRead = false;
    BulkBody body;
    std::size_t resolved = 0;  // of body.names
    std::vector<Wanted> wanted;
    std::unordered_map<std::string, std::size_t> byName;
    std::vector<std::string> ready;
    std::shared_ptr<BulkStream> stream;  // once the names are resolved
    std::vector<const Wanted*> lookups;
    std::uint32_t submitted = 0;  // of lookups

    void release() {
        body = {};
        wanted = {};
        byName = {};
        ready = {};
        lookups = {};
        stream.reset();
    }
};

// On the worker thread, one slice: reads the body, resolves its names, answers what is at
// hand and submits the rest; or leaves the refusal in `*work.refusal`. True once done.
bool stepBulk(BulkWork& work);

}  // namespace domainreg::service
