#include "registry/routing/ianareferral.h"
#include "registry/routing/backgroundfetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "core/asciitext.h"
#include "registry/text/names.h"

namespace domainreg::registry {

namespace {

// Source: IANA's Special-Use Domain Names registry (RFC 6761 and later), taken 2026-12-30,
// with .internal (ICANN resolution of 2024-07-29) and the names RFC 2606 reserves.
constexpr std::string_view kSpecialUseTlds[] = {
    "alt",                   // RFC 9476
    "example",               // RFC 2606
    "internal",  "invalid",  // RFC 2606
    "local",                 // RFC 6762
    "localhost",             // RFC 6761
    "onion",                 // RFC 7686
    "test",                  // RFC 2606
};

constexpr std::string_view kIanaBanner = "% IANA WHOIS server";
constexpr std::size_t kMaxHostLength = 253;

bool isReferralHost(std::string_view host) {
    return !host.empty() && host.size() <= kMaxHostLength && host.front() != '.' &&
           host.front() != '-' && host.find("..") == std::string_view::npos &&
           std::all_of(host.begin(), host.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
           });
}

}  // namespace

bool isSpecialUseTld(std::string_view tld) {
    return std::find(std::begin(kSpecialUseTlds), std::end(kSpecialUseTlds), asciiLowered(tld)) !=
           std::end(kSpecialUseTlds);
}

const char* referralRefusal(std::string_view host,
                            const std::set<std::string, std::less<>>& trusted) {
    if (trusted.contains(host)) {
        return nullptr;
    }
    if (host.find('.') == std::string_view::npos) {
        return "a host of one label";
    }
    // Every numeric spelling of an IPv4 address ends in a label that starts with a digit;
    // IPv6 literals never pass the host check. No TLD starts with a digit.
    const std::string_view tld = lastLabel(host);
    if (tld.empty() || !(tld.front() >= 'a' && tld.front() <= 'z')) {
        return "an IP address";
    }
    if (isSpecialUseTld(tld)) {
        return "a special-use name";
    }
    return nullptr;
}

IanaAnswer readIanaReply(std::string_view reply) {
    IanaAnswer answer;
    bool ianaShape = false;
    std::optional<std::string> refer;
    std::optional<std::string> whois;
    for (std::size_t start = 0; start < reply.size();) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string_view::npos) {
            end = reply.size();
        }
        const std::string_view line = reply.substr(start, end - start);
        start = end + 1;
        if (line.starts_with(kIanaBanner) || line.find("returned 0 objects") != line.npos) {
            ianaShape = true;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string key = asciiLowered(line.substr(0, colon));
        const std::string value = asciiLowered(trimBlanks(line.substr(colon + 1), " \t\r"));
        if (key == "domain") {
            ianaShape = true;
        } else if (key == "refer" && !refer && !value.empty()) {
            refer = value;
        } else if (key == "whois" && !whois && !value.empty()) {
            whois = value;
        }
    }
    const std::optional<std::string>& named = refer ? refer : whois;
    if (named) {
        if (isReferralHost(*named)) {
            answer.kind = IanaAnswer::Kind::Server;
            answer.host = *named;
        }
        return answer;  // a line naming something that is no host: unreadable
    }
    answer.kind = ianaShape ? IanaAnswer::Kind::NoServer : IanaAnswer::Kind::Unreadable;
    return answer;
}

std::optional<WhoisServer> parseWhoisAddress(std::string_view text) {
    const std::size_t colon = text.find(':');
    WhoisServer server{asciiLowered(text.substr(0, colon)), 43};
    if (!isReferralHost(server.host)) {
        return std::nullopt;
    }
    if (colon != std::string_view::npos) {
        const auto port = parsePort(text.substr(colon + 1));
        if (!port) {
            return std::nullopt;
        }
        server.port = *port;
    }
    return server;
}

IanaReferral::IanaReferral(Config config) : m_config(std::move(config)) {
    m_worker.start([this] { run(); });
}

IanaReferral::~IanaReferral() {
    stop();
}

void IanaReferral::stop() {
    m_worker.stop();
    std::map<std::string, std::vector<Callback>, std::less<>> waiting;
    {
        std::lock_guard lock(m_worker.mutex);
        waiting.swap(m_waiting);
        m_queue.clear();
    }
    const Outcome stopped{std::nullopt, "no route found: shutting down"};
    for (auto& [tld, callbacks] : waiting) {
        for (Callback& done : callbacks) {
            done(stopped);
        }
    }
}

std::optional<IanaReferral::Outcome> IanaReferral::cached(const std::string& tld) const {
    std::lock_guard lock(m_worker.mutex);
    const auto found = m_cache.find(tld);
    if (found == m_cache.end() || found->second.expires <= std::chrono::steady_clock::now()) {
        return std::nullopt;
    }
    return found->second.outcome;
}

void IanaReferral::find(const std::string& tld, Callback done) {
    std::optional<Outcome> ready;
    {
        std::lock_guard lock(m_worker.mutex);
        const auto found = m_cache.find(tld);
        if (m_worker.stopping) {
            ready = Outcome{std::nullopt, "no route found: shutting down"};
        } else if (found != m_cache.end() &&
                   found->second.expires > std::chrono::steady_clock::now()) {
            ready = found->second.outcome;
        } else if (!m_waiting.contains(tld) && m_waiting.size() >= m_config.maxWaiting) {
            ready =
                Outcome{std::nullopt, "no route found: too many TLDs wait for IANA's WHOIS server"};
        } else {
            auto [waiters, first] = m_waiting.try_emplace(tld);
            waiters->second.push_back(std::move(done));
            if (first) {
                m_queue.push_back(tld);
                m_worker.wake.notify_all();
            }
        }
    }
    if (ready) {
        done(*ready);
    }
}

unsigned long long IanaReferral::queries() const {
    std::lock_guard lock(m_worker.mutex);
    return m_queries;
}

void IanaReferral::run() {
    while (true) {
        std::string tld;
        {
            std::unique_lock lock(m_worker.mutex);
            m_worker.wake.wait(lock, [this] { return m_worker.stopping || !m_queue.empty(); });
            if (m_worker.stopping) {
                return;
            }
            tld = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_queries;
        }
        std::chrono::seconds life{0};
        const Outcome outcome = ask(tld, &life);
        std::vector<Callback> callbacks;
        {
            std::lock_guard lock(m_worker.mutex);
            if (m_worker.stopping) {
                return;  // stop() answers the waiters
            }
            remember(tld, outcome, life);
            if (const auto found = m_waiting.find(tld); found != m_waiting.end()) {
                callbacks = std::move(found->second);
                m_waiting.erase(found);
            }
        }
        for (Callback& done : callbacks) {
            done(outcome);
        }
    }
}

void IanaReferral::remember(const std::string& tld, const Outcome& outcome,
                            std::chrono::seconds life) {
    if (life.count() <= 0 || m_config.maxEntries == 0) {
        return;
    }
    const auto expires = std::chrono::steady_clock::now() + life;
    if (const auto found = m_cache.find(tld); found != m_cache.end()) {
        found->second = {outcome, expires};
        return;
    }
    while (m_cache.size() >= m_config.maxEntries && !m_order.empty()) {
        m_cache.erase(m_order.front());
        m_order.pop_front();
    }
    m_cache.emplace(tld, Entry{outcome, expires});
    m_order.push_back(tld);
}

IanaReferral::Outcome IanaReferral::ask(const std::string& tld, std::chrono::seconds* life) {
    const std::string where = m_config.server.host + ":" + std::to_string(m_config.server.port);
    Outcome outcome;
    *life = m_config.failureLife;
    BackgroundTransfer transfer;
    // libcurl's gopher handler sends the selector and CR LF, then reads to the close: exactly a
    // WHOIS query. A TLD's A-label needs no escaping.
    transfer.url = "gopher://" + where + "/_" + tld;
    transfer.protocols = "gopher";
    transfer.maxBytes = m_config.maxReply;
    transfer.transferLimit = m_config.queryLimit;
    transfer.connectLimit = m_config.queryLimit;
    const BackgroundReply fetched = fetchInBackground(transfer, m_worker.abort);
    if (fetched.tooLarge) {
        outcome.reason = "no route found: " + where + "'s reply is over " +
                         std::to_string(m_config.maxReply) + " bytes";
        return outcome;
    }
    if (fetched.code != CURLE_OK) {
        outcome.reason = "no route found: " + where + ": " + curl_easy_strerror(fetched.code);
        return outcome;
    }
    const std::string& reply = fetched.body;
    const IanaAnswer answer = readIanaReply(reply);
    switch (answer.kind) {
        case IanaAnswer::Kind::Server:
            if (const char* refusal = referralRefusal(answer.host, m_config.trustedHosts)) {
                outcome.reason = "no route found: " + where + " refers ." + tld + " to " +
                                 answer.host + ", " + refusal;
                *life = m_config.negativeLife;
                break;
            }
            outcome.server = WhoisServer{answer.host, 43};
            *life = m_config.positiveLife;
            break;
        case IanaAnswer::Kind::NoServer:
            outcome.reason = "no route found: IANA names no WHOIS server for ." + tld;
            *life = m_config.negativeLife;
            break;
        case IanaAnswer::Kind::Unreadable:
            outcome.reason = "no route found: " + where + "'s reply names no WHOIS server";
            break;
    }
    return outcome;
}

}  // namespace domainreg::registry
