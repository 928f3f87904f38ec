#include "registry/routing/bootstraprefresh.h"
#include "registry/routing/backgroundfetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "registry/text/jsonsax.h"
#include "registry/text/timestamps.h"

namespace domainreg::registry {

namespace {

struct ResultName {
    RefreshResult result;
    const char* name;
};

constexpr ResultName kResultNames[] = {
    {RefreshResult::Replaced, "replaced"},    {RefreshResult::Unchanged, "unchanged"},
    {RefreshResult::Older, "older"},          {RefreshResult::NoPublication, "no-publication"},
    {RefreshResult::Broken, "broken"},        {RefreshResult::Partial, "partial"},
    {RefreshResult::TooLarge, "too-large"},   {RefreshResult::TooSlow, "too-slow"},
    {RefreshResult::HttpError, "http-error"}, {RefreshResult::Unreachable, "unreachable"},
    {RefreshResult::NotSaved, "not-saved"},   {RefreshResult::Future, "future"},
    {RefreshResult::Insecure, "insecure"},
};

struct IntervalUnit {
    char letter;
    std::int64_t seconds;
};

constexpr IntervalUnit kIntervalUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};

}  // namespace

const char* refreshResultName(RefreshResult result) {
    for (const ResultName& entry : kResultNames) {
        if (entry.result == result) {
            return entry.name;
        }
    }
    return "unknown";
}

std::optional<std::chrono::seconds> parseInterval(std::string_view text) {
    constexpr std::int64_t kMostSeconds = 366LL * 24 * 3600;
    std::int64_t unit = 1;
    for (const IntervalUnit& entry : kIntervalUnits) {
        if (text.size() > 1 && text.back() == entry.letter) {
            unit = entry.seconds;
            text.remove_suffix(1);
            break;
        }
    }
    std::int64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || count < 0 ||
        count > kMostSeconds / unit) {
        return std::nullopt;
    }
    return std::chrono::seconds{count * unit};
}

std::optional<std::int64_t> bootstrapPublication(std::string_view json) {
    DepthLimitedSax depthCheck;
    if (!saxParse(json, depthCheck)) {
        return std::nullopt;
    }
    const auto document = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!document.is_object()) {
        return std::nullopt;
    }
    const auto found = document.find("publication");
    if (found == document.end() || !found->is_string()) {
        return std::nullopt;
    }
    return parseRfc3339(found->get_ref<const std::string&>());
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// Why a file that parses may still not be trusted, or nullopt: a publication later than `now`
// by more than the clocks' slack would make every genuine file after it look older, and a
// plain-http base would let anyone on the way answer for a registry.
struct Distrust {
    RefreshResult result;
    std::string detail;
};
std::optional<Distrust> distrust(const RdapBootstrap& table, std::int64_t publication,
                                 std::int64_t now, std::chrono::seconds slack) {
    if (publication > now + slack.count()) {
        return Distrust{RefreshResult::Future, "published " + rfc3339(publication) +
                                                   ", later than now (" + rfc3339(now) + ")"};
    }
    for (const auto& [tld, base] : table.bases()) {
        if (!base.starts_with("https://")) {
            return Distrust{RefreshResult::Insecure,
                            "." + tld + " is routed to plain http (" + base + ")"};
        }
    }
    return std::nullopt;
}

}  // namespace

BootstrapCheck checkBootstrap(std::string_view body, const BootstrapSnapshot& current,
                              const RefreshLimits& limits, std::int64_t now) {
    BootstrapCheck check;
    if (body.size() > limits.maxBytes) {
        check.result = RefreshResult::TooLarge;
        check.detail = std::to_string(body.size()) + " bytes";
        return check;
    }
    std::string why;
    auto parsed = RdapBootstrap::parse(body, &why);
    if (!parsed) {
        check.result = RefreshResult::Broken;
        check.detail = why;
        return check;
    }
    const auto publication = bootstrapPublication(body);
    if (!publication) {
        check.result = RefreshResult::NoPublication;
        check.detail = "no RFC 3339 \"publication\"";
        return check;
    }
    if (auto fault = distrust(*parsed, *publication, now, limits.clockSlack)) {
        check.result = fault->result;
        check.detail = std::move(fault->detail);
        return check;
    }
    if (current.publication && *publication < *current.publication) {
        check.result = RefreshResult::Older;
        check.detail = "published " + rfc3339(*publication) + ", the table in use " +
                       rfc3339(*current.publication);
        return check;
    }
    const std::size_t have = current.table ? current.table->bases().size() : 0;
    const std::size_t got = parsed->bases().size();
    if (static_cast<double>(got) < limits.minShareOfCurrent * static_cast<double>(have)) {
        check.result = RefreshResult::Partial;
        check.detail = std::to_string(got) + " TLDs, the table in use " + std::to_string(have);
        return check;
    }
    if (current.publication && *publication == *current.publication) {
        check.result = RefreshResult::Unchanged;
        check.detail = "published " + rfc3339(*publication);
        return check;
    }
    check.result = RefreshResult::Replaced;
    check.detail = "published " + rfc3339(*publication) + ", " + std::to_string(got) + " TLDs";
    check.accepted =
        BootstrapSnapshot{std::make_shared<const RdapBootstrap>(std::move(*parsed)), publication};
    return check;
}

std::optional<BootstrapSnapshot> savedBootstrapIfNewer(std::string_view saved,
                                                       const BootstrapSnapshot& bundled,
                                                       std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<BootstrapSnapshot> {
        if (why) {
            *why = std::move(reason);
        }
        return std::nullopt;
    };
    std::string error;
    auto parsed = RdapBootstrap::parse(saved, &error);
    if (!parsed) {
        return fail(error);
    }
    const auto publication = bootstrapPublication(saved);
    if (!publication) {
        return fail("no publication date");
    }
    if (auto fault = distrust(*parsed, *publication, unixNow(), RefreshLimits{}.clockSlack)) {
        return fail(std::move(fault->detail));
    }
    if (bundled.publication && *publication <= *bundled.publication) {
        return fail("published " + rfc3339(*publication) + ", not after the bundled table's " +
                    rfc3339(*bundled.publication));
    }
    return BootstrapSnapshot{std::make_shared<const RdapBootstrap>(std::move(*parsed)),
                             publication};
}

struct BootstrapRefresher::Fetched {
    RefreshResult failure = RefreshResult::Unreachable;
    bool ok = false;
    std::string body;
    std::string detail;
};

BootstrapRefresher::Fetched BootstrapRefresher::fetch() {
    BackgroundTransfer transfer;
    transfer.url = m_config.url;
    transfer.followRedirects = true;
    transfer.acceptEncoding = true;
    transfer.maxBytes = m_config.limits.maxBytes;
    transfer.transferLimit = m_config.limits.transferLimit;
    transfer.connectLimit = m_config.limits.connectLimit;
    BackgroundReply reply = fetchInBackground(transfer, m_worker.abort);
    Fetched fetched;
    if (reply.tooLarge) {
        fetched.failure = RefreshResult::TooLarge;
        fetched.detail = "over " + std::to_string(m_config.limits.maxBytes) + " bytes";
    } else if (reply.code == CURLE_OPERATION_TIMEDOUT) {
        fetched.failure = RefreshResult::TooSlow;
        fetched.detail =
            "not whole within " + std::to_string(m_config.limits.transferLimit.count()) + " ms";
    } else if (reply.code != CURLE_OK) {
        fetched.detail = curl_easy_strerror(reply.code);
    } else if (reply.status != 200) {
        fetched.failure = RefreshResult::HttpError;
        fetched.detail = "HTTP status " + std::to_string(reply.status);
    } else {
        fetched.ok = true;
        fetched.body = std::move(reply.body);
    }
    return fetched;
}

BootstrapRefresher::BootstrapRefresher(Config config, BootstrapSnapshot current)
    : m_config(std::move(config)), m_current(std::move(current)) {}

BootstrapRefresher::~BootstrapRefresher() {
    stop();
}

void BootstrapRefresher::start() {
    if (!m_worker.running()) {
        m_worker.start([this] { run(); });
    }
}

void BootstrapRefresher::stop() {
    m_worker.stop();
}

void BootstrapRefresher::run() {
    auto wait = m_config.firstDelay;
    while (true) {
        {
            std::unique_lock lock(m_worker.mutex);
            if (m_worker.wake.wait_for(lock, wait, [this] { return m_worker.stopping; })) {
                return;
            }
        }
        const RefreshResult result = refreshNow();
        const bool fetched = result == RefreshResult::Replaced ||
                             result == RefreshResult::Unchanged ||
                             result == RefreshResult::NotSaved;
        wait =
            fetched ? m_config.interval : std::min(m_config.interval, m_config.retryAfterFailure);
    }
}

RefreshResult BootstrapRefresher::refreshNow() {
    BootstrapSnapshot current;
    {
        std::lock_guard lock(m_worker.mutex);
        current = m_current;
    }
    Fetched fetched = fetch();
    RefreshResult result = fetched.failure;
    std::string detail = std::move(fetched.detail);
    if (fetched.ok) {
        BootstrapCheck check = checkBootstrap(fetched.body, current, m_config.limits);
        result = check.result;
        detail = std::move(check.detail);
        if (check.accepted) {
            if (m_config.install) {
                m_config.install(*check.accepted);
            }
            std::string error;
            if (m_config.save && !m_config.save(fetched.body, &error)) {
                result = RefreshResult::NotSaved;
                detail += "; not kept for the next start: " + error;
            }
            std::lock_guard lock(m_worker.mutex);
            m_current = std::move(*check.accepted);
        }
    }
    {
        std::lock_guard lock(m_worker.mutex);
        ++m_counts[result];
    }
    if (m_config.log) {
        m_config.log("rdap bootstrap refresh from " + m_config.url + ": " +
                     refreshResultName(result) + " (" + detail + ")");
    }
    return result;
}

std::map<RefreshResult, unsigned long long> BootstrapRefresher::counts() const {
    std::lock_guard lock(m_worker.mutex);
    return m_counts;
}

std::optional<std::int64_t> BootstrapRefresher::publication() const {
    std::lock_guard lock(m_worker.mutex);
    return m_current.publication;
}

std::string BootstrapRefresher::renderMetrics() const {
    const auto counted = counts();
    std::string out;
    out +=
        "# HELP domainreg_rdap_bootstrap_refresh_total Refreshes of the RDAP bootstrap file, "
        "by result.\n";
    out += "# TYPE domainreg_rdap_bootstrap_refresh_total counter\n";
    for (const RefreshResult result : kRefreshResults) {
        const auto found = counted.find(result);
        out += std::string("domainreg_rdap_bootstrap_refresh_total{result=\"") +
               refreshResultName(result) + "\"} " +
               std::to_string(found == counted.end() ? 0 : found->second) + "\n";
    }
    out +=
        "# HELP domainreg_rdap_bootstrap_publication_seconds Publication date of the RDAP "
        "bootstrap file in use (Unix time; 0: not known).\n";
    out += "# TYPE domainreg_rdap_bootstrap_publication_seconds gauge\n";
    out += "domainreg_rdap_bootstrap_publication_seconds " +
           std::to_string(publication().value_or(0)) + "\n";
    return out;
}

}  // namespace domainreg::registry
