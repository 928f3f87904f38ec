#pragma once

#include <cstddef>
#include <string_view>

namespace domainreg {

// The domain suffixes the program can check, in the order of the window's radio items.
struct SuffixRow {
    std::string_view serviceKey;     // query parameter that selects the suffix at the service
    std::string_view displaySuffix;  // suffix written after the label, without its dot
};

inline constexpr SuffixRow SuffixTable[] = {
    {"com", "com"},      {"net", "net"},      {"org", "org"},      {"comcn", "com.cn"},
    {"netcn", "net.cn"}, {"orgcn", "org.cn"}, {"govcn", "gov.cn"}, {"info", "info"},
    {"biz", "biz"},      {"tv", "tv"},        {"cc", "cc"},        {"cn", "cn"},
    {"name", "name"},
};

inline constexpr std::size_t kSuffixCount = std::size(SuffixTable);

// Callers pass the index of the selected radio item; an index out of range is clamped to the
// first row rather than read past the table.
constexpr std::string_view ServiceKey(std::size_t index) {
    return SuffixTable[index < kSuffixCount ? index : 0].serviceKey;
}

constexpr std::string_view DisplaySuffix(std::size_t index) {
    return SuffixTable[index < kSuffixCount ? index : 0].displaySuffix;
}

}  // namespace domainreg
