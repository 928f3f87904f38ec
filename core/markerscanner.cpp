#include "core/markerscanner.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace domainreg {

namespace {

// Texts shorter than this many needle lengths are searched plainly: building the skip table
// would cost more than it saves.
constexpr std::size_t kMinPairTextNeedles = 4;
// Needles shorter than this are searched plainly: the skip table needs at least two pairs.
constexpr std::size_t kMinPairNeedle = 3;
constexpr std::size_t kQuickCompare = 8;
constexpr std::size_t kPairSlots = 256;

// The skip-table slot of the byte pair that ends at `p`.
std::size_t pairSlot(const unsigned char* p) {
    return (std::size_t{p[0]} - (std::size_t{p[-1]} << 3)) % kPairSlots;
}

// The eight bytes before `end`.
std::uint64_t lastWord(const unsigned char* end) {
    std::uint64_t word;
    std::memcpy(&word, end - kQuickCompare, kQuickCompare);
    return word;
}

// Whether `text` holds `needle`, searched with a skip table over pairs of bytes: where the
// pair under a candidate's last byte occurs nowhere in the needle, the search moves on by the
// needle's length less one. Chinese text repeats the needle's first byte often but rarely its
// pairs, so most of a GBK page is read in long strides instead of stopping at every such byte.
// The table lives on the stack for one call, so the scanner itself stays small.
bool pairSearch(std::string_view text, std::string_view needle) {
    const std::size_t size = needle.size();
    const std::size_t last = size - 1;
    const auto* needleStart = reinterpret_cast<const unsigned char*>(needle.data());
    const auto* needleEnd = needleStart + size;

    // For each pair slot: the needle index of the last byte of its last pair there (the last
    // index for the final pair), 0 for pairs not in the needle.
    std::uint8_t pairShift[kPairSlots] = {};
    for (std::size_t i = 1; i < last; ++i) {
        pairShift[pairSlot(needleStart + i)] = static_cast<std::uint8_t>(i);
    }
    // After a failed compare, the final pair's next place in the needle bounds the move.
    const std::size_t shiftAfterMiss = last - pairShift[pairSlot(needleStart + last)];
    pairShift[pairSlot(needleStart + last)] = static_cast<std::uint8_t>(last);

    const std::size_t fourStrides = 4 * last;
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());  // candidate start
    const unsigned char* const end = at + (text.size() - size);            // last candidate start
    const auto stride = [&] {
        at += last;
        return std::size_t{pairShift[pairSlot(at)]};
    };
    while (at <= end) {
        // Stride while the pair under the candidate's last byte is not in the needle. `at`
        // then points at that last byte; a candidate past `end` cannot hold the needle.
        std::size_t shift = 0;
        // Four strides to one bound check while all four stay on candidates.
        while (shift == 0 && static_cast<std::size_t>(end - at) >= fourStrides) {
            shift = stride();
            shift = shift != 0 ? shift : stride();
            shift = shift != 0 ? shift : stride();
            shift = shift != 0 ? shift : stride();
        }
        while (shift == 0 && at <= end) {
            shift = stride();
        }
        at -= shift;  // line the pair up with its place in the needle
        if (shift < last) {
            continue;
        }
        // The needle's last and first eight bytes first, each as one word: that settles most
        // near misses without a call.
        const bool wordsMatch =
            size < kQuickCompare ||
            (lastWord(at + size) == lastWord(needleEnd) &&
             lastWord(at + kQuickCompare) == lastWord(needleStart + kQuickCompare));
        if (wordsMatch && std::memcmp(at, needleStart, size) == 0) {
            return true;
        }
        at += shiftAfterMiss;
    }
    return false;
}

bool contains(std::string_view text, std::string_view needle) {
    if (needle.size() < kMinPairNeedle || text.size() < kMinPairTextNeedles * needle.size()) {
        return text.find(needle) != std::string_view::npos;
    }
    return pairSearch(text, needle);
}

}  // namespace

MarkerScanner::MarkerScanner(std::string_view needle) : m_needle(needle) {
    assert(!needle.empty() && needle.size() <= kMaxNeedle);
}

void MarkerScanner::feed(std::string_view piece) {
    m_bytesSeen += piece.size();
    if (m_found || piece.empty()) {
        return;
    }
    const std::size_t keep = m_needle.size() - 1;

    // A match that starts in the kept tail and ends in this piece.
    if (m_tailSize > 0) {
        char joint[2 * kMaxNeedle];
        const std::size_t head = std::min(piece.size(), keep);
        std::memcpy(joint, m_tail, m_tailSize);
        std::memcpy(joint + m_tailSize, piece.data(), head);
        if (contains(std::string_view(joint, m_tailSize + head), m_needle)) {
            m_found = true;
            return;
        }
    }
    if (contains(piece, m_needle)) {
        m_found = true;
        return;
    }

    // Keep the last `keep` bytes of tail + piece.
    if (piece.size() >= keep) {
        std::memcpy(m_tail, piece.data() + piece.size() - keep, keep);
        m_tailSize = keep;
    } else {
        const std::size_t total = m_tailSize + piece.size();
        const std::size_t drop = total > keep ? total - keep : 0;
        std::memmove(m_tail, m_tail + drop, m_tailSize - drop);
        std::memcpy(m_tail + m_tailSize - drop, piece.data(), piece.size());
        m_tailSize = total - drop;
    }
}

}  // namespace domainreg
