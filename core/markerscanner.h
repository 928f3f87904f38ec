#pragma once

#include <cstddef>
#include <string_view>

namespace domainreg {

// Looks for a fixed byte string in a body that arrives in pieces. Only the last
// (needle length - 1) bytes are kept between pieces, so a body of any size is scanned in
// constant memory, and a needle split across two pieces is still found.
class MarkerScanner {
public:
    static constexpr std::size_t kMaxNeedle = 64;

    explicit MarkerScanner(std::string_view needle);

    void feed(std::string_view piece);
    bool found() const { return m_found; }
    std::size_t bytesSeen() const { return m_bytesSeen; }

private:
    std::string_view m_needle;
    char m_tail[kMaxNeedle];  // last bytes of the body so far, at most needle length - 1
    std::size_t m_tailSize = 0;
    std::size_t m_bytesSeen = 0;
    bool m_found = false;
};

}  // namespace domainreg
