#pragma once

#include <chrono>

// Internal to registry/engine/.
// A registry's pace as the lookup engine learns it (additive increase, multiplicative
// decrease): a rate limit doubles the interval between its requests (from the first pace when
// it had none); answers bring it back towards the shortest interval answered without a limit
// and, after many, a little below it. A configured interval is the pace it starts from and
// never goes below.
namespace domainreg::registry {

struct LearnedPace {
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds interval{0};    // the pace in force
    std::chrono::milliseconds configured{0};  // the pace set: where it starts, the shortest it gets
    // What the learned pace goes by: the shortest time since the last answered request at which
    // a request was answered without a limit (max(): none), the longest at which one was
    // refused, when the pace was last cut and answers since the pace last moved.
    std::chrono::milliseconds answeredGap = std::chrono::milliseconds::max();
    std::chrono::milliseconds refusedGap{0};
    Clock::time_point lastCut{};
    int calm = 0;

    // A rate limit met at `gap` after the last answered request: the pace is halved.
    void slowDown(std::chrono::milliseconds gap, std::chrono::milliseconds firstPace);
    // An answer without a limit, `gap` after the last: a learned pace comes back towards what
    // the registry was seen to allow, and after many answers there tries a little faster.
    void speedUp(std::chrono::milliseconds gap);
};

}  // namespace domainreg::registry
