// Any value in the shared store, whoever wrote it, is read without throwing: an answer only
// with details inside a reply's bounds that reads back the same once written again, a back-off
// only within what a registry may ask for.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/detailchecks.h"
#include "fuzz/require.h"
#include "registry/fleet/sharedstore.h"

using namespace domainreg::registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        const auto read = decodeSharedAnswer(value);
        (void)readableSharedAnswer(value);
        if (!read) {
            return 0;
        }
        requireBoundedDetails(read->answer.details);
        require(read->answer.host.size() <= kMaxDetailText);
        const auto again = decodeSharedAnswer(encodeSharedAnswer(*read));
        require(again && again->answer.details == read->answer.details &&
                again->answer.host == read->answer.host &&
                again->answer.verdict == read->answer.verdict &&
                again->answer.checkedAt == read->answer.checkedAt &&
                again->expiresAt == read->expiresAt);
        return 0;
    }
    if (const auto until = decodeBackOff(value)) {
        require(*until <= std::chrono::system_clock::now() + std::chrono::hours(2));
        require(decodeBackOff(encodeBackOff(*until)) == until);
    }
    return 0;
}
