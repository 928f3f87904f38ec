#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/stoppablethread.h"
#include "registry/routing/routes.h"

namespace domainreg::registry {

// IANA's address for the RDAP bootstrap file of DNS registrations (RFC 9224).
inline constexpr std::string_view kIanaBootstrapUrl = "https://data.iana.org/rdap/dns.json";
// RFC 9224 asks clients to fetch the file again at least once a day.
inline constexpr std::chrono::seconds kDefaultRefreshInterval{24 * 3600};

// The "publication" a dns.json gives, as UTC seconds; nullopt when it has none or it is not an
// RFC 3339 date-time.
std::optional<std::int64_t> bootstrapPublication(std::string_view json);

// This machine's clock in Unix seconds.
std::int64_t unixNow();

// A refresh interval as given on the command line: seconds ("86400"), or a number with a unit
// of s, m, h or d ("24h", "90m"); "0" is never. nullopt for anything else or over a year.
std::optional<std::chrono::seconds> parseInterval(std::string_view text);

// A table in use, with the publication date of the file it came from (nullopt: not known).
struct BootstrapSnapshot {
    std::shared_ptr<const RdapBootstrap> table;
    std::optional<std::int64_t> publication;
};

// What a fetched file must be to replace the table in use.
struct RefreshLimits {
    std::size_t maxBytes = 4 << 20;                  // IANA's file is about 100 KiB
    std::chrono::milliseconds transferLimit{60000};  // connecting and the whole transfer
    std::chrono::milliseconds connectLimit{10000};
    // A file listing fewer top-level domains than this share of the table in use is taken for
    // a cut-off or partial one.
    double minShareOfCurrent = 0.9;
    // How far a file's publication may be ahead of this machine's clock: one further ahead
    // would make every genuine file after it look older, so it is refused.
    std::chrono::seconds clockSlack{3600};
};

// How one refresh ended; the names are the values of the metric's "result" label.
enum class RefreshResult {
    Replaced,       // a newer, valid file is in use now
    Unchanged,      // the file has the publication in use
    Older,          // its publication is before the one in use
    NoPublication,  // no publication date
    Future,         // a publication later than now (and the clocks' slack): not IANA's file
    Insecure,       // a TLD's only RDAP base is plain http (IANA lists https bases alone)
    Broken,         // not a dns.json
    Partial,        // far fewer TLDs than the table in use
    TooLarge,       // over the size bound
    TooSlow,        // not transferred whole within the time bound
    HttpError,      // an HTTP status other than 200 (a 404, say)
    Unreachable,    // no connection, TLS or another transfer failure
    NotSaved,       // valid and in use, but the copy in the state directory failed
};
inline constexpr RefreshResult kRefreshResults[] = {
    RefreshResult::Replaced,      RefreshResult::Unchanged, RefreshResult::Older,
    RefreshResult::NoPublication, RefreshResult::Broken,    RefreshResult::Partial,
    RefreshResult::TooLarge,      RefreshResult::TooSlow,   RefreshResult::HttpError,
    RefreshResult::Unreachable,   RefreshResult::NotSaved,  RefreshResult::Future,
    RefreshResult::Insecure};
const char* refreshResultName(RefreshResult result);

// Whether `body`, a fetched dns.json, may replace `current`: it parses, has a publication not
// before the current one nor after `now` (Unix seconds) by more than the slack, routes every
// TLD over https, and lists enough TLDs. `accepted` is set for Replaced.
struct BootstrapCheck {
    RefreshResult result = RefreshResult::Broken;
    std::string detail;  // for the log line
    std::optional<BootstrapSnapshot> accepted;
};
BootstrapCheck checkBootstrap(std::string_view body, const BootstrapSnapshot& current,
                              const RefreshLimits& limits, std::int64_t now = unixNow());

// A copy saved earlier, read at start: used instead of `bundled` when it passes the same checks
// as a fetched file and its publication is after the bundled one's (or the bundled one has
// none). nullopt otherwise,
// with `why` saying so.
std::optional<BootstrapSnapshot> savedBootstrapIfNewer(std::string_view saved,
                                                       const BootstrapSnapshot& bundled,
                                                       std::string* why);

// Fetches IANA's file now and then on a thread of its own, checks it and hands a good one to
// `install`; a failed, partial, slow or older file leaves the table in use as it is. Each
// refresh is one log line and one count.
class BootstrapRefresher {
public:
    struct Config {
        std::string url = std::string(kIanaBootstrapUrl);
        std::chrono::milliseconds interval = kDefaultRefreshInterval;  // > 0
        // Before the first refresh (a copy fetched recently need not be fetched again at once).
        std::chrono::milliseconds firstDelay{0};
        // After a refresh that got no usable file (a failure, or a file that was not newer and
        // whole), the next comes this soon, or after the interval when that is shorter.
        std::chrono::milliseconds retryAfterFailure{3600 * 1000};
        RefreshLimits limits;
        // Keeps the file's bytes for the next start; false with `error` set on failure. May be
        // empty: nothing is kept.
        std::function<bool(std::string_view text, std::string* error)> save;
        // Puts a new table in use. Called on the refresher's thread.
        std::function<void(const BootstrapSnapshot&)> install;
        std::function<void(const std::string& line)> log;
    };

    // `current` is the table in use at start. The thread starts with start().
    BootstrapRefresher(Config config, BootstrapSnapshot current);
    ~BootstrapRefresher();
    BootstrapRefresher(const BootstrapRefresher&) = delete;
    BootstrapRefresher& operator=(const BootstrapRefresher&) = delete;

    void start();
    // Ends a transfer in flight within a fraction of a second and joins the thread.
    void stop();

    // One refresh now, on the calling thread.
    RefreshResult refreshNow();

    // Refreshes so far by result, and the publication in use.
    std::map<RefreshResult, unsigned long long> counts() const;
    std::optional<std::int64_t> publication() const;
    // The metrics' text exposition of the two above.
    std::string renderMetrics() const;

private:
    struct Fetched;
    Fetched fetch();
    void run();

    Config m_config;
    BootstrapSnapshot m_current;
    std::map<RefreshResult, unsigned long long> m_counts;
    mutable StoppableThread m_worker;  // last: its loop uses the members above
};

}  // namespace domainreg::registry
