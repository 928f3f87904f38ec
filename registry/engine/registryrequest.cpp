#include "registry/engine/registryrequest.h"

#include "core/asciitext.h"
#include "registry/text/textparse.h"

namespace domainreg::registry {

namespace {

constexpr int kMaxRedirects = 3;

// A WHOIS query as a gopher selector: libcurl decodes it and sends it with CR LF.
std::string gopherSelector(std::string_view query) {
    char* escaped = curl_easy_escape(nullptr, query.data(), static_cast<int>(query.size()));
    std::string selector = escaped ? escaped : "";
    curl_free(escaped);
    return selector;
}

// Applies `ca` to a transfer; false when libcurl refuses an option.
bool applyCa(CURL* easy, const CaPolicy& ca) {
    switch (ca.kind) {
        case CaPolicy::Kind::Defaults:
            return true;
        case CaPolicy::Kind::FileAlone:
            return curl_easy_setopt(easy, CURLOPT_CAINFO, ca.file.c_str()) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
        case CaPolicy::Kind::FileAndDirectory:
            return curl_easy_setopt(easy, CURLOPT_CAINFO, ca.file.c_str()) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_CAPATH, ca.directory.c_str()) == CURLE_OK;
        case CaPolicy::Kind::Blob: {
            curl_blob blob{const_cast<char*>(ca.blob.data()), ca.blob.size(), CURL_BLOB_NOCOPY};
            return curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
        }
    }
    return false;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* request = static_cast<RegistryRequest*>(user);
    const std::size_t bytes = size * count;
    if (request->body.size() + bytes > request->bodyLimit) {
        request->tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    request->body.append(data, bytes);
    return bytes;
}

int tellGoesOut(void* user, char*, char*, int, int) {
    static_cast<const RegistryRequest*>(user)->goesOut();
    return CURL_PREREQFUNC_OK;
}

}  // namespace

CaPolicy caPolicy(const std::string& extraCaFile) {
    CaPolicy policy;
    CURL* probe = curl_easy_init();
    char* systemFile = nullptr;
    char* systemDirectory = nullptr;
    if (probe) {
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &systemFile);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &systemDirectory);
    }
    if (extraCaFile.empty()) {
        if (systemFile) {
            policy.kind = CaPolicy::Kind::FileAlone;
            policy.file = systemFile;
        }
    } else if (systemDirectory) {
        policy.kind = CaPolicy::Kind::FileAndDirectory;
        policy.file = extraCaFile;
        policy.directory = systemDirectory;
    } else {
        policy.kind = CaPolicy::Kind::Blob;
        policy.blob = (systemFile ? readWholeFile(systemFile).value_or("") : "") + '\n' +
                      readWholeFile(extraCaFile).value_or("");
    }
    curl_easy_cleanup(probe);
    return policy;
}

std::optional<UrlOrigin> urlOrigin(const std::string& url) {
    CURLU* parts = curl_url();
    if (!parts) {
        return std::nullopt;
    }
    std::optional<UrlOrigin> origin;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        origin = UrlOrigin{scheme, asciiLowered(host)};
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parts);
    return origin;
}

std::string registryUrl(const Route& route, const WhoisProfile* profile, std::string_view name) {
    if (route.kind == Route::Kind::Whois) {
        return "gopher://" + route.whois.host + ":" + std::to_string(route.whois.port) + "/_" +
               gopherSelector(whoisQuery(*profile, name));
    }
    return route.rdapBase + "domain/" + std::string(name);
}

const char* redirectRefusal(const std::string& from, const std::string& to, int redirects,
                            const RdapBootstrap& bootstrap) {
    if (redirects >= kMaxRedirects) {
        return "too many redirects";
    }
    const auto target = urlOrigin(to);
    const auto origin = urlOrigin(from);
    if (!target || !origin || target->scheme != origin->scheme) {
        return "redirect to another scheme";
    }
    if (!bootstrap.isRegistryHost(target->host)) {
        return "redirect to a host that is not a registry";
    }
    return nullptr;
}

RegistryRequest::~RegistryRequest() {
    // Closed by its owner while on a multi handle; anything left is freed here.
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
}

RegistryRequest::Start RegistryRequest::start(CURLM* multi, const RequestSettings& settings,
                                              void* owner) {
    easy = curl_easy_init();
    if (!easy) {
        return Start::NoHandle;
    }
    body.clear();
    tooLarge = false;
    if (!settings.whois) {
        headers = curl_slist_append(nullptr, "Accept: application/rdap+json");
    }
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PRIVATE, owner) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR,
                                settings.whois ? "gopher" : "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(settings.connectTimeout.count())) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                                static_cast<long>(settings.limit.count())) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_USERAGENT, "domainreg-checkd") == CURLE_OK;
    if (headers) {
        ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    }
    if (goesOut) {
        ok = ok && curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &tellGoesOut) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_PREREQDATA, this) == CURLE_OK;
    }
    ok = ok && settings.ca && applyCa(easy, *settings.ca);
    ok = ok && curl_multi_add_handle(multi, easy) == CURLM_OK;
    return ok ? Start::Started : Start::Refused;
}

void RegistryRequest::close(CURLM* multi) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    easy = nullptr;
    headers = nullptr;
}

}  // namespace domainreg::registry
