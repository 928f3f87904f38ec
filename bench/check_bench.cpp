// The cost of one check over loopback: the project's client and check against a bare libcurl
// GET with default options, on the same server, over a kept and over a fresh connection.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/goals.h"
#include "bench/loopbackserver.h"
#include "bench/samplepage.h"
#include "core/check.h"
#include "transport/curlhttpclient.h"

using namespace domainreg;
using namespace domainreg::bench;

namespace {

constexpr std::string_view kServiceBase = "http://check.service.example";
constexpr std::string_view kLabel = "example";
constexpr std::size_t kReplyBodySize = 2048;  // about the size of the service's answer page
constexpr std::string_view kRequestPath = "cgi-bin/Check.cgi?domain=example&big5=n&com=yes";

constexpr Goal kGoals[] = {
    {"1a project check / bare curl GET, kept connection", "check/project/kept", "check/curl/kept",
     false, Bound::AtMost, 1.10},
    {"1b project check / bare curl GET, fresh connection", "check/project/fresh",
     "check/curl/fresh", false, Bound::AtMost, 1.10},
    {"2  project check, kept / fresh connection", "check/project/kept", "check/project/fresh",
     false, Bound::Below, 1.0},
};

void checkThroughProject(benchmark::State& state, const LoopbackServer* server) {
    CurlHttpClient client({std::chrono::seconds(30), server->address()});
    // The first check connects; from then on a kept connection is reused.
    checkAvailability(client, kLabel, 0, "", "", kServiceBase);
    for (auto _ : state) {
        const CheckOutcome outcome = checkAvailability(client, kLabel, 0, "", "", kServiceBase);
        if (outcome.verdict != CheckVerdict::NotRegistered) {
            state.SkipWithError(outcome.fetch.detail.c_str());
            break;
        }
    }
}

size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

void plainCurlGet(benchmark::State& state, const LoopbackServer* server) {
    const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    CURL* h = handle.get();
    const std::string url = server->url() + std::string(kRequestPath);
    // Default options, but for the URL and a body sink that does not print.
    if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody) != CURLE_OK ||
        curl_easy_perform(h) != CURLE_OK) {
        state.SkipWithError("bare curl GET failed");
        return;
    }
    for (auto _ : state) {
        if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(rc));
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return 2;
    }
    int status = 0;
    {
        const std::string page = samplePage(kReplyBodySize, true);
        const LoopbackServer kept({page, page.size(), false});
        const LoopbackServer closing({page, page.size(), true});
        benchmark::RegisterBenchmark("check/project/kept", checkThroughProject, &kept);
        benchmark::RegisterBenchmark("check/curl/kept", plainCurlGet, &kept);
        benchmark::RegisterBenchmark("check/project/fresh", checkThroughProject, &closing);
        benchmark::RegisterBenchmark("check/curl/fresh", plainCurlGet, &closing);
        status = runWithGoals(argc, argv, kGoals, {30, 0.05});
    }
    curl_global_cleanup();
    return status;
}
