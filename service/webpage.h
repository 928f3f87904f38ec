#pragma once

#include <cstddef>
#include <string_view>

struct MHD_Response;

// The page the service serves at "/": HTML, CSS and JavaScript compiled into the daemon, a
// client of the JSON API under /v1.
namespace domainreg::service {

// One file of service/web as compiled in (by service/web/embed.cmake).
struct EmbeddedFile {
    std::string_view name;  // file name, no folder
    std::string_view bytes;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

// A 200 response for the page's file that `target` (origin-form; a query is ignored) asks for, with
// its type, caching and security headers; null when the target is not one of the page's paths. The
// caller queues and destroys it.
MHD_Response* webAssetResponse(std::string_view target);

}  // namespace domainreg::service
