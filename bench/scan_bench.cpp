// The marker scan over a large body fed in the pieces the network delivers, against glibc's
// memmem over the same bytes in one piece.

#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "bench/goals.h"
#include "bench/samplepage.h"
#include "core/gbk.h"
#include "core/markerscanner.h"

using namespace domainreg;
using namespace domainreg::bench;

namespace {

constexpr std::size_t kBodySize = std::size_t{64} << 20;

// Piece sizes: libcurl's largest write-callback piece, which the goal is set on, and one TCP
// segment on Ethernet, the smallest a network delivers in bulk, shown for context.
constexpr std::size_t kCurlPiece = 16384;
constexpr std::size_t kSegmentPiece = 1448;

constexpr Goal kGoals[] = {
    {"3  marker scan in 16 KiB pieces / memmem, throughput", "scan/pieces16k", "scan/memmem", true,
     Bound::AtLeast, 0.9},
    {"3' marker scan in 1448 B pieces / memmem, throughput", "scan/pieces1448", "scan/memmem", true,
     Bound::None, 0},
};

const std::string& body() {
    static const std::string page = samplePage(kBodySize, true);
    return page;
}

void scanInPieces(benchmark::State& state, std::size_t pieceSize) {
    const std::string_view all = body();
    for (auto _ : state) {
        MarkerScanner scanner(gbk::kNotRegisteredMarker);
        for (std::size_t at = 0; at < all.size(); at += pieceSize) {
            scanner.feed(all.substr(at, pieceSize));
        }
        if (!scanner.found()) {
            state.SkipWithError("marker not found");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

void scanWithMemmem(benchmark::State& state) {
    const std::string_view all = body();
    const std::string_view marker = gbk::kNotRegisteredMarker;
    for (auto _ : state) {
        const void* hit = ::memmem(all.data(), all.size(), marker.data(), marker.size());
        benchmark::DoNotOptimize(hit);
        if (hit == nullptr) {
            state.SkipWithError("marker not found");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

}  // namespace

int main(int argc, char** argv) {
    body();  // built once, before any timing
    benchmark::RegisterBenchmark("scan/pieces16k", scanInPieces, kCurlPiece);
    benchmark::RegisterBenchmark("scan/pieces1448", scanInPieces, kSegmentPiece);
    benchmark::RegisterBenchmark("scan/memmem", scanWithMemmem);
    return runWithGoals(argc, argv, kGoals, {15, 0.1});
}
