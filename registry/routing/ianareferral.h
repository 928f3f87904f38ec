#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/stoppablethread.h"
#include "registry/routing/routes.h"

namespace domainreg::registry {

// IANA's WHOIS server, which names each top-level domain's WHOIS server.
inline constexpr std::string_view kIanaWhois = "whois.iana.org:43";

// Why a name is answered unknown when no table and not IANA names its registry.
inline constexpr std::string_view kNoRouteFound = "no-route-found";

// Top-level names set aside for special use (RFC 2606, 6761, 6762, 7686, 9476 and ICANN's
// .internal): no registry has them, so IANA is not asked about them.
bool isSpecialUseTld(std::string_view tld);

// What IANA's reply to a query for a top-level domain says about its WHOIS server.
struct IanaAnswer {
    enum class Kind {
        Server,      // a "refer:" (else "whois:") line names it
        NoServer,    // IANA's reply, without either line: the TLD has no WHOIS server, or none
        Unreadable,  // not IANA's reply shape
    };
    Kind kind = Kind::Unreadable;
    std::string host;  // Server: lower-case
};

// Reads the reply as the standard whois client does: the first "refer:" line's value, else the
// first "whois:" line's (keys in any case, the value's surrounding blanks dropped). A reply is
// IANA's when it holds its "% IANA WHOIS server" banner, a "domain:" line or "returned 0
// objects".
IanaAnswer readIanaReply(std::string_view reply);

// Why a WHOIS server IANA's reply names may not be asked, as a short English phrase; null when
// it may. A referral is plain text on port 43, so anyone on the way can write it: it is not
// followed to this machine or its network, whatever the spelling. Refused are IP addresses in
// any of their numeric forms ("127.0.0.2", "2130706434", "0x7f000002", "0"), a host of one
// label, and "localhost" or any other special-use name; a real WHOIS server has a name under
// a delegated, alphabetic TLD. A host in `trusted` (the operator's own tables) is always asked.
const char* referralRefusal(std::string_view host,
                            const std::set<std::string, std::less<>>& trusted);

// "HOST[:PORT]" (the --iana-whois option); nullopt when malformed.
std::optional<WhoisServer> parseWhoisAddress(std::string_view text);

// Asks IANA's WHOIS server for top-level domains missing from the tables, once per domain while
// the answer lives: positive and negative answers are cached, a failed query for a short time,
// and concurrent requests for one domain share one query. Queries run one at a time on a
// thread of its own, each bounded in time and reply size.
class IanaReferral {
public:
    struct Config {
        WhoisServer server{"whois.iana.org", 43};
        std::chrono::milliseconds queryLimit{5000};  // connecting and the whole reply
        std::size_t maxReply = 64 * 1024;
        std::chrono::seconds positiveLife{24 * 3600};
        std::chrono::seconds negativeLife{3600};
        std::chrono::seconds failureLife{60};
        std::size_t maxEntries = 4096;  // cached domains; the oldest go first
        // Domains waiting for an answer at once, the one asked included; a name under one more
        // fails at once, so that names under made-up TLDs cannot queue up without bound.
        std::size_t maxWaiting = 16;
        // WHOIS hosts the operator's tables name: a referral to one is followed even when it
        // is an address on this network.
        std::set<std::string, std::less<>> trustedHosts;
    };

    struct Outcome {
        std::optional<WhoisServer> server;  // set: route the name there
        std::string reason;                 // unset server: why, in English
    };
    using Callback = std::function<void(const Outcome&)>;

    explicit IanaReferral(Config config);
    ~IanaReferral();
    IanaReferral(const IanaReferral&) = delete;
    IanaReferral& operator=(const IanaReferral&) = delete;

    // Calls `done` once with the answer for `tld` (lower-case A-label): at once on this thread
    // when one is cached, else on the referral's thread once IANA has answered or failed.
    void find(const std::string& tld, Callback done);
    // A cached, live answer; nullopt when there is none.
    std::optional<Outcome> cached(const std::string& tld) const;
    // Ends a query in flight within a fraction of a second, answers whatever waits as failed
    // and joins the thread. Later finds fail at once.
    void stop();

    // Queries sent to IANA so far.
    unsigned long long queries() const;

private:
    struct Entry {
        Outcome outcome;
        std::chrono::steady_clock::time_point expires;
    };

    void run();
    Outcome ask(const std::string& tld, std::chrono::seconds* life);
    void remember(const std::string& tld, const Outcome& outcome, std::chrono::seconds life);

    Config m_config;
    std::map<std::string, Entry, std::less<>> m_cache;
    std::deque<std::string> m_order;  // cached domains, oldest first
    std::map<std::string, std::vector<Callback>, std::less<>> m_waiting;
    std::deque<std::string> m_queue;  // domains to ask about, in order
    unsigned long long m_queries = 0;
    mutable StoppableThread m_worker;  // last: its loop uses the members above
};

}  // namespace domainreg::registry
