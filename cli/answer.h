#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace domainreg::cli {

// When a name in its grace periods may be free again, as the service estimates it.
struct Lapse {
    std::string stage;
    std::string earliestFree;  // RFC 3339
    std::string basis;
    bool estimate = true;
};

// One answer of the check API, with the fields the table and the CSV show. `line` is the
// answer as one line of the API's NDJSON, written out as it is by --json.
struct Answer {
    std::string input;    // the string as it was sent
    std::string name;     // A-label form; empty for an invalid name
    std::string unicode;  // U-label form
    std::string verdict;  // registered, free, reserved, unknown or invalid
    std::string source;
    std::string registry;
    std::string checkedAt;
    std::string expiresAt;
    std::vector<std::string> statuses;
    std::string registrar;
    std::optional<Lapse> lapse;
    std::string why;          // an unknown answer's reason or an invalid name's error
    std::string reasonCode;   // unknown and invalid: the code of `why` (registry/codes.h)
    std::string reducedFrom;  // "url" or "email" when the service cut the name out of one
    std::string line;

    // The name as people read it: the U-label form, else what was sent.
    const std::string& shownName() const {
        return !unicode.empty() ? unicode : (!name.empty() ? name : input);
    }
};

// One NDJSON line of the API; nullopt when it is not an object with an input and a verdict.
std::optional<Answer> parseAnswer(std::string_view line);

// A line of the API's bulk stream saying that a registry makes names wait.
struct WaitEvent {
    std::string registry;
    long long waiting = 0;  // 0: the wait is over
    long long seconds = 0;
};

// nullopt for any other line (answers, heartbeats, events not known).
std::optional<WaitEvent> parseWaitEvent(std::string_view line);

// An unknown answer for a name the service did not answer, and an invalid name's answer, in
// the API's shape.
Answer unknownAnswer(const std::string& input, const std::string& reason);
Answer invalidAnswer(const std::string& input, const std::string& error,
                     std::string_view reasonCode, std::string_view reducedFrom = {});

}  // namespace domainreg::cli
