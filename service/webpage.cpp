#include "service/webpage.h"

#include <microhttpd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace domainreg::service {

namespace {

// What a path of the page serves.
struct WebAsset {
    std::string path;       // "/", "/page.js", ...
    std::string_view type;  // Content-Type
    std::string_view body;
};

struct Route {
    std::string_view path;
    std::string_view file;  // in service/web
    std::string_view type;
};

constexpr Route kRoutes[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/page.css", "page.css", "text/css; charset=utf-8"},
    {"/page.js", "page.js", "text/javascript; charset=utf-8"},
    {"/icon.svg", "domainreg.svg", "image/svg+xml"},
};
// Every other script compiled in is a module page.js imports, served at /NAME.js.
constexpr std::string_view kScriptType = "text/javascript; charset=utf-8";

// The page may run its own script and style and talk to its own service, nothing else: no
// inline script, no other origin, no framing by another site.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct HeaderField {
    const char* name;
    const char* value;
};

constexpr HeaderField kHeaders[] = {
    {MHD_HTTP_HEADER_CONTENT_SECURITY_POLICY, kContentSecurityPolicy},
    {MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff"},
    // Small and changed with the daemon: asked again each time rather than kept stale.
    {MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache"},
    {"Referrer-Policy", "no-referrer"},
};

std::string_view embedded(std::string_view file) {
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
        if (kEmbeddedFiles[i].name == file) {
            return kEmbeddedFiles[i].bytes;
        }
    }
    return {};
}

std::vector<WebAsset> makeAssets() {
    std::vector<WebAsset> assets;
    for (const Route& route : kRoutes) {
        assets.push_back({std::string(route.path), route.type, embedded(route.file)});
    }
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
        const std::string path = "/" + std::string(kEmbeddedFiles[i].name);
        const bool routed = std::any_of(assets.begin(), assets.end(),
                                        [&](const WebAsset& asset) { return asset.path == path; });
        if (!routed && path.ends_with(".js")) {
            assets.push_back({path, kScriptType, kEmbeddedFiles[i].bytes});
        }
    }
    return assets;
}

const WebAsset* findWebAsset(std::string_view target) {
    static const auto assets = makeAssets();
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    for (const WebAsset& asset : assets) {
        if (asset.path == path) {
            return &asset;
        }
    }
    return nullptr;
}

}  // namespace

MHD_Response* webAssetResponse(std::string_view target) {
    const WebAsset* asset = findWebAsset(target);
    if (!asset) {
        return nullptr;
    }
    // The bytes live as long as the program: libmicrohttpd sends them without a copy.
    MHD_Response* response = MHD_create_response_from_buffer(
        asset->body.size(), const_cast<char*>(asset->body.data()), MHD_RESPMEM_PERSISTENT);
    if (!response) {
        return nullptr;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            std::string(asset->type).c_str());
    for (const HeaderField& header : kHeaders) {
        MHD_add_response_header(response, header.name, header.value);
    }
    return response;
}

}  // namespace domainreg::service
