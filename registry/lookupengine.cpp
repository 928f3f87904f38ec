#include "registry/lookupengine.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "registry/rdap.h"
#include "registry/whois.h"

namespace domainreg::registry {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kMaxRedirects = 3;
// How long a registry that answered 429 without Retry-After is left alone, and the most a
// Retry-After can ask for.
constexpr seconds kDefaultBackOff{10};
constexpr seconds kLongestBackOff{3600};

struct Submission {
    std::string name;
    std::string suffix;
    LookupCallback done;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where RDAP transfers find the CAs they trust. Parsing a whole CA bundle takes the engine
// thread tens of milliseconds, and libcurl does it for every new connection unless it may keep
// the parsed store, which it does only for a CA file alone (no CA directory, no blob). So: the
// system bundle alone when nothing is added; with an extra CA file, that small file plus the
// system's hashed CA directory, read by hash as a handshake needs it; the two joined into one
// blob only when the system has no such directory.
struct CaSettings {
    enum class Kind { Defaults, FileAlone, FileAndDirectory, Blob };
    Kind kind = Kind::Defaults;
    std::string file;
    std::string directory;
    std::string blob;
};

CaSettings caSettings(const std::string& extraCaFile) {
    CaSettings settings;
    CURL* probe = curl_easy_init();
    char* systemFile = nullptr;
    char* systemDirectory = nullptr;
    if (probe) {
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &systemFile);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &systemDirectory);
    }
    if (extraCaFile.empty()) {
        if (systemFile) {
            settings.kind = CaSettings::Kind::FileAlone;
            settings.file = systemFile;
        }
    } else if (systemDirectory) {
        settings.kind = CaSettings::Kind::FileAndDirectory;
        settings.file = extraCaFile;
        settings.directory = systemDirectory;
    } else {
        settings.kind = CaSettings::Kind::Blob;
        settings.blob = (systemFile ? readFile(systemFile) : "") + '\n' + readFile(extraCaFile);
    }
    curl_easy_cleanup(probe);
    return settings;
}

// Applies `ca` to a transfer; false when libcurl refuses an option.
bool setCa(CURL* easy, const CaSettings& ca) {
    switch (ca.kind) {
        case CaSettings::Kind::Defaults:
            return true;
        case CaSettings::Kind::FileAlone:
            return curl_easy_setopt(easy, CURLOPT_CAINFO, ca.file.c_str()) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
        case CaSettings::Kind::FileAndDirectory:
            return curl_easy_setopt(easy, CURLOPT_CAINFO, ca.file.c_str()) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_CAPATH, ca.directory.c_str()) == CURLE_OK;
        case CaSettings::Kind::Blob: {
            curl_blob blob{const_cast<char*>(ca.blob.data()), ca.blob.size(), CURL_BLOB_NOCOPY};
            return curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
        }
    }
    return false;
}

// Scheme and lower-case host of an absolute URL; false when it has none.
bool schemeAndHost(const std::string& url, std::string& scheme, std::string& host) {
    CURLU* parts = curl_url();
    if (!parts) {
        return false;
    }
    bool ok = false;
    char* s = nullptr;
    char* h = nullptr;
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
        scheme = s;
        host = h;
        std::transform(host.begin(), host.end(), host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        ok = true;
    }
    curl_free(s);
    curl_free(h);
    curl_url_cleanup(parts);
    return ok;
}

}  // namespace

struct LookupEngine::State {
    // One lookup of a name, shared by every check of that name that arrives while it runs.
    struct Pending {
        std::string name;
        Route route;
        std::vector<LookupCallback> waiters;
        Clock::time_point deadline;
        std::string url;  // RDAP: the URL being asked
        int redirects = 0;
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        std::string body;
        std::size_t bodyLimit = 0;
        bool tooLarge = false;
    };

    struct Registry {
        int inFlight = 0;
        std::deque<Pending*> queue;  // waiting for a free slot, oldest first
        Clock::time_point blockedUntil{};
    };

    explicit State(LookupConfig c) : config(std::move(c)) {
        ca = caSettings(config.extraCaFile);
        multi = curl_multi_init();
        thread = std::thread([this] { run(); });
    }

    ~State() {
        shutdown();
        curl_multi_cleanup(multi);
    }

    void shutdown() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        if (thread.joinable()) {
            thread.join();
        }
    }

    void submit(Submission submission) {
        bool queued = false;
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                incoming.push_back(std::move(submission));
                queued = true;
            }
        }
        if (queued) {
            curl_multi_wakeup(multi);
            return;
        }
        LookupResult result;
        result.detail = "shutting down";
        submission.done(result);
    }

    void run() {
        for (;;) {
            std::vector<Submission> arrived;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    break;
                }
                arrived.swap(incoming);
            }
            for (Submission& submission : arrived) {
                admit(std::move(submission));
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    void* pending = nullptr;
                    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &pending);
                    transferDone(static_cast<Pending*>(pending), message->data.result);
                }
            }
            expireQueued(Clock::now());
            curl_multi_poll(multi, nullptr, 0, pollTimeout(Clock::now()), nullptr);
        }
        // Stopping: whatever is still pending gets an honest Unknown.
        while (!pending.empty()) {
            Pending* p = pending.begin()->second.get();
            if (p->easy) {
                endTransfer(*p);
            }
            LookupResult result = resultFor(*p);
            result.detail = "shutting down";
            finish(*p, result);
        }
        std::lock_guard lock(mutex);
        for (Submission& submission : incoming) {
            LookupResult result;
            result.detail = "shutting down";
            submission.done(result);
        }
        incoming.clear();
    }

    LookupResult resultFor(const Pending& p) const {
        LookupResult result;
        result.source = p.route.kind == Route::Kind::Whois ? "whois" : "rdap";
        result.registry = p.route.registryKey;
        return result;
    }

    void admit(Submission submission) {
        if (auto found = pending.find(submission.name); found != pending.end()) {
            found->second->waiters.push_back(std::move(submission.done));
            return;
        }
        auto owned = std::make_unique<Pending>();
        Pending& p = *owned;
        p.name = submission.name;
        p.route = routeFor(submission.suffix, config.bootstrap, config.whois);
        p.waiters.push_back(std::move(submission.done));
        p.deadline = Clock::now() + config.lookupTimeout;
        p.bodyLimit = config.maxReply;
        pending.emplace(p.name, std::move(owned));

        if (p.route.kind == Route::Kind::None) {
            LookupResult result = resultFor(p);
            result.detail = "no registry known for ." + submission.suffix;
            finish(p, result);
            return;
        }
        if (p.route.kind == Route::Kind::Rdap) {
            p.url = p.route.rdapBase + "domain/" + p.name;
        }
        Registry& registry = registries[p.route.registryKey];
        if (refuseWhileBlocked(p, registry, Clock::now())) {
            return;
        }
        if (registry.inFlight < config.perRegistry) {
            startTransfer(p, registry);
        } else {
            registry.queue.push_back(&p);
        }
    }

    // After a 429 the registry is left alone until its Retry-After has passed.
    bool refuseWhileBlocked(Pending& p, const Registry& registry, Clock::time_point now) {
        if (now >= registry.blockedUntil) {
            return false;
        }
        LookupResult result = resultFor(p);
        result.detail = "registry asked to wait (429)";
        result.retryAfter = duration_cast<seconds>(registry.blockedUntil - now) + seconds{1};
        finish(p, result);
        return true;
    }

    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
        auto* p = static_cast<Pending*>(user);
        const std::size_t bytes = size * count;
        if (p->body.size() + bytes > p->bodyLimit) {
            p->tooLarge = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        p->body.append(data, bytes);
        return bytes;
    }

    void startTransfer(Pending& p, Registry& registry) {
        const auto left = duration_cast<milliseconds>(p.deadline - Clock::now());
        CURL* easy = curl_easy_init();
        if (!easy) {
            LookupResult result = resultFor(p);
            result.detail = "out of memory";
            finish(p, result);
            return;
        }
        p.easy = easy;
        p.body.clear();
        p.tooLarge = false;
        std::string url = p.url;
        if (p.route.kind == Route::Kind::Whois) {
            // libcurl's gopher handler sends the selector and CR LF, then reads to the close:
            // exactly a WHOIS query. The A-label needs no escaping.
            url = "gopher://" + p.route.whois.host + ":" + std::to_string(p.route.whois.port) +
                  "/_" + p.name;
        } else {
            p.headers = curl_slist_append(nullptr, "Accept: application/rdap+json");
        }
        bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PRIVATE, &p) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR,
                                    p.route.kind == Route::Kind::Whois ? "gopher" : "http,https") ==
                       CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                                    static_cast<long>(config.connectTimeout.count())) == CURLE_OK;
        ok = ok &&
             curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(std::max<long long>(left.count(), 1))) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::collect) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, &p) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_USERAGENT, "domainreg-checkd") == CURLE_OK;
        if (p.headers) {
            ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, p.headers) == CURLE_OK;
        }
        ok = ok && setCa(easy, ca);
        ok = ok && curl_multi_add_handle(multi, easy) == CURLM_OK;
        ++registry.inFlight;
        {
            std::lock_guard lock(countersMutex);
            ++counters[p.route.registryKey].requests;
        }
        if (!ok) {
            endTransfer(p);
            LookupResult result = resultFor(p);
            result.detail = "libcurl refused an option";
            fail(p, result);
        }
    }

    // Takes the transfer off the multi handle and frees its slot for the next in the queue.
    void endTransfer(Pending& p) {
        curl_multi_remove_handle(multi, p.easy);
        curl_easy_cleanup(p.easy);
        curl_slist_free_all(p.headers);
        p.easy = nullptr;
        p.headers = nullptr;
        Registry& registry = registries[p.route.registryKey];
        --registry.inFlight;
    }

    void startQueued(Registry& registry) {
        const auto now = Clock::now();
        while (registry.inFlight < config.perRegistry && !registry.queue.empty()) {
            Pending* next = registry.queue.front();
            registry.queue.pop_front();
            if (!refuseWhileBlocked(*next, registry, now)) {
                startTransfer(*next, registry);
            }
        }
    }

    void transferDone(Pending* p, CURLcode code) {
        long status = 0;
        curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t retryAfter = 0;
        curl_easy_getinfo(p->easy, CURLINFO_RETRY_AFTER, &retryAfter);
        char* location = nullptr;
        curl_easy_getinfo(p->easy, CURLINFO_REDIRECT_URL, &location);
        const std::string redirect = location ? location : "";
        endTransfer(*p);
        Registry& registry = registries[p->route.registryKey];

        LookupResult result = resultFor(*p);
        if (code != CURLE_OK) {
            result.detail = p->tooLarge ? "reply over the size limit" : curl_easy_strerror(code);
        } else if (p->route.kind == Route::Kind::Whois) {
            Classification classified = classifyWhois(p->body, p->name);
            result.verdict = classified.verdict;
            result.details = std::move(classified.details);
            result.detail = "unreadable WHOIS reply";
        } else if (status == 429) {
            const seconds wait =
                retryAfter > 0 ? std::min(seconds{retryAfter}, kLongestBackOff) : kDefaultBackOff;
            registry.blockedUntil = Clock::now() + wait;
            result.retryAfter = wait;
            result.detail = "registry asked to wait (429)";
        } else if (status >= 300 && status < 400 && !redirect.empty()) {
            if (followRedirect(*p, registry, redirect, result)) {
                startQueued(registry);
                return;
            }
        } else {
            Classification classified = classifyRdap(status, p->body, p->name);
            result.verdict = classified.verdict;
            result.details = std::move(classified.details);
            result.detail = "RDAP status " + std::to_string(status);
        }
        if (result.verdict == Verdict::Unknown) {
            fail(*p, result);
        } else {
            finish(*p, result);
        }
        startQueued(registry);
    }

    // Follows a redirect that stays on the same scheme and leads to a registry host; false
    // (with the reason in `result`) for any other.
    bool followRedirect(Pending& p, Registry& registry, const std::string& target,
                        LookupResult& result) {
        std::string scheme, host, oldScheme, oldHost;
        if (p.redirects >= kMaxRedirects) {
            result.detail = "too many redirects";
            return false;
        }
        if (!schemeAndHost(target, scheme, host) || !schemeAndHost(p.url, oldScheme, oldHost) ||
            scheme != oldScheme) {
            result.detail = "redirect to another scheme";
            return false;
        }
        if (!config.bootstrap.isRegistryHost(host)) {
            result.detail = "redirect to a host that is not a registry";
            return false;
        }
        ++p.redirects;
        p.url = target;
        startTransfer(p, registry);
        return true;
    }

    void expireQueued(Clock::time_point now) {
        for (auto& [key, registry] : registries) {
            while (!registry.queue.empty() && registry.queue.front()->deadline <= now) {
                Pending* p = registry.queue.front();
                registry.queue.pop_front();
                LookupResult result = resultFor(*p);
                result.detail = "timed out waiting for a free registry slot";
                fail(*p, result);
            }
        }
    }

    int pollTimeout(Clock::time_point now) const {
        auto wait = milliseconds{1000};
        for (const auto& [key, registry] : registries) {
            if (!registry.queue.empty()) {
                wait = std::min(
                    wait, duration_cast<milliseconds>(registry.queue.front()->deadline - now) +
                              milliseconds{1});
            }
        }
        return static_cast<int>(std::max(wait, milliseconds{0}).count());
    }

    void fail(Pending& p, const LookupResult& result) {
        {
            std::lock_guard lock(countersMutex);
            ++counters[p.route.registryKey].failures;
        }
        finish(p, result);
    }

    // Answers every check waiting for `p` and forgets it.
    void finish(Pending& p, const LookupResult& result) {
        const std::vector<LookupCallback> waiters = std::move(p.waiters);
        const std::string name = p.name;
        pending.erase(name);  // `p` is gone from here on
        for (const LookupCallback& done : waiters) {
            done(result);
        }
    }

    LookupConfig config;
    CaSettings ca;
    CURLM* multi = nullptr;

    std::mutex mutex;  // guards `incoming` and `stopping`
    std::vector<Submission> incoming;
    bool stopping = false;

    // Engine thread only.
    std::unordered_map<std::string, std::unique_ptr<Pending>> pending;
    std::unordered_map<std::string, Registry> registries;

    mutable std::mutex countersMutex;
    std::map<std::string, RegistryCounters> counters;

    std::thread thread;  // last: starts after everything above exists
};

LookupEngine::LookupEngine(LookupConfig config)
    : m_state(std::make_unique<State>(std::move(config))) {}

LookupEngine::~LookupEngine() = default;

void LookupEngine::shutdown() {
    m_state->shutdown();
}

void LookupEngine::lookup(std::string name, std::string suffix, LookupCallback done) {
    m_state->submit({std::move(name), std::move(suffix), std::move(done)});
}

void LookupEngine::lookup(LookupRequest request, LookupCallback done) {
    // Fair turns, bulk waiting and cancellation are not in this engine yet: every request is
    // looked up as a single check.
    lookup(std::move(request.name), std::move(request.suffix), std::move(done));
}

std::size_t LookupEngine::queuedFor(const std::string&) const {
    return 0;
}

std::map<std::string, RegistryCounters> LookupEngine::counters() const {
    std::lock_guard lock(m_state->countersMutex);
    return m_state->counters;
}

}  // namespace domainreg::registry
