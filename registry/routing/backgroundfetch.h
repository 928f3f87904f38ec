#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

// Internal to registry/routing/.
// The one transfer set-up of the threads that fetch routing data
// in the background (IANA's RDAP file, IANA's WHOIS referrals).
namespace domainreg::registry {

struct BackgroundTransfer {
    std::string url;
    const char* protocols = "http,https";  // CURLOPT_PROTOCOLS_STR
    // At most three redirects, never from https to http; false: none followed.
    bool followRedirects = false;
    bool acceptEncoding = false;  // ask for (and undo) gzip or deflate
    std::size_t maxBytes = 1 << 20;
    std::chrono::milliseconds transferLimit{60000};  // connecting and the whole transfer
    std::chrono::milliseconds connectLimit{10000};
};

struct BackgroundReply {
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;        // the HTTP status; 0 for other protocols
    bool tooLarge = false;  // the body passed maxBytes (it is then empty)
    std::string body;
};

// Runs `transfer` on the calling thread; it ends within a fraction of a second once `abort`
// is set.
BackgroundReply fetchInBackground(const BackgroundTransfer& transfer,
                                  const std::atomic<bool>& abort);

}  // namespace domainreg::registry
