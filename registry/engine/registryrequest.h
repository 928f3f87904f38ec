#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "registry/protocol/whoisprofiles.h"
#include "registry/routing/routes.h"

// Internal to registry/engine/.
// One request to a registry on a libcurl multi handle: its URL, its options, the CAs it
// trusts and the redirects it may follow. The lookup engine's scheduler decides when one is
// sent and what its answer means.
namespace domainreg::registry {

// Where RDAP transfers find the CAs they trust. Parsing a whole CA bundle takes the engine
// thread tens of milliseconds, and libcurl does it for every new connection unless it may keep
// the parsed store, which it does only for a CA file alone (no CA directory, no blob). So: the
// system bundle alone when nothing is added; with an extra CA file, that small file plus the
// system's hashed CA directory, read by hash as a handshake needs it; the two joined into one
// blob only when the system has no such directory.
struct CaPolicy {
    enum class Kind { Defaults, FileAlone, FileAndDirectory, Blob };
    Kind kind = Kind::Defaults;
    std::string file;
    std::string directory;
    std::string blob;
};

// The policy for the system's CAs plus `extraCaFile` (empty: the system's only).
CaPolicy caPolicy(const std::string& extraCaFile);

// Scheme and lower-case host of an absolute URL (libcurl's URL parser: the one that reads the
// URLs libcurl sends to); nullopt when it has none.
struct UrlOrigin {
    std::string scheme;
    std::string host;
};
std::optional<UrlOrigin> urlOrigin(const std::string& url);

// The URL that asks `route` about `name`: RDAP's domain path, or WHOIS as a gopher URL
// (libcurl's gopher handler sends the selector and CR LF, then reads to the close: exactly a
// WHOIS query, in the form the registry's `profile` asks for; null for RDAP).
std::string registryUrl(const Route& route, const WhoisProfile* profile, std::string_view name);

// Why a redirect from `from` to `to`, after `redirects` already followed, may not be followed;
// null when it may: it stays on the same scheme and leads to a host of `bootstrap`.
const char* redirectRefusal(const std::string& from, const std::string& to, int redirects,
                            const RdapBootstrap& bootstrap);

// How one request is sent.
struct RequestSettings {
    bool whois = false;
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds limit{10000};  // for the whole request
    const CaPolicy* ca = nullptr;
};

// One registry request: the easy handle while it runs, and what it read.
struct RegistryRequest {
    RegistryRequest() = default;
    RegistryRequest(const RegistryRequest&) = delete;
    RegistryRequest& operator=(const RegistryRequest&) = delete;
    ~RegistryRequest();

    enum class Start { NoHandle, Refused, Started };
    // Sends the request to `url` on `multi`, with `owner` as libcurl's private pointer.
    // NoHandle: nothing was made; Refused: libcurl refused an option (call close()).
    Start start(CURLM* multi, const RequestSettings& settings, void* owner);
    // Takes the request off `multi`; what it read stays.
    void close(CURLM* multi);

    std::string url;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::size_t bodyLimit = 0;
    int redirects = 0;
    bool tooLarge = false;
    // Told just before the request goes out (after connecting, on each redirect too); null:
    // nobody is told.
    std::function<void()> goesOut;
};

}  // namespace domainreg::registry
