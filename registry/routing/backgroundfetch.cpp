#include "registry/routing/backgroundfetch.h"

#include <memory>

namespace domainreg::registry {

namespace {

// The body kept up to `limit` bytes; one byte more ends the transfer with `tooLarge` set.
struct BoundedBody {
    std::string* body;
    std::size_t limit;
    bool tooLarge = false;

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* sink = static_cast<BoundedBody*>(user);
        const std::size_t bytes = size * count;
        if (sink->body->size() + bytes > sink->limit) {
            sink->tooLarge = true;
            return 0;
        }
        sink->body->append(data, bytes);
        return bytes;
    }
};

int abortWhenSet(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

BackgroundReply fetchInBackground(const BackgroundTransfer& transfer,
                                  const std::atomic<bool>& abort) {
    BackgroundReply reply;
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    CURL* easy = handle.get();
    if (!easy) {
        return reply;
    }
    BoundedBody sink{&reply.body, transfer.maxBytes};
    constexpr long kRedirects = 3;
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, transfer.protocols) == CURLE_OK;
    if (transfer.followRedirects) {
        // A redirect never leaves https for http.
        const char* redirects = transfer.url.starts_with("https://") ? "https" : "http,https";
        ok = ok && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirects) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kRedirects) == CURLE_OK;
    }
    if (transfer.acceptEncoding) {
        ok = ok && curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                                static_cast<long>(transfer.transferLimit.count())) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(transfer.connectLimit.count())) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(transfer.maxBytes)) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, BoundedBody::write) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, abortWhenSet) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &abort) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_USERAGENT, "domainreg-checkd") == CURLE_OK;
    if (!ok) {
        return reply;
    }
    reply.code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.tooLarge = sink.tooLarge || reply.code == CURLE_FILESIZE_EXCEEDED;
    if (reply.tooLarge) {
        reply.body.clear();
    }
    return reply;
}

}  // namespace domainreg::registry
