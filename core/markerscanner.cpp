#include "core/markerscanner.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace domainreg {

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
        if (std::string_view(joint, m_tailSize + head).find(m_needle) != std::string_view::npos) {
            m_found = true;
            return;
        }
    }
    if (piece.find(m_needle) != std::string_view::npos) {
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
