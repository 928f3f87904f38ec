#include "registry/cache.h"

namespace domainreg::registry {

AnswerCache::AnswerCache(std::size_t, std::chrono::seconds, std::chrono::seconds) {}
std::optional<Verdict> AnswerCache::find(std::string_view, Clock::time_point) {
    return std::nullopt;
}
void AnswerCache::store(std::string_view, Verdict, Clock::time_point) {}
std::size_t AnswerCache::size() const {
    return 0;
}

}  // namespace domainreg::registry
