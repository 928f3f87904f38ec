#include "registry/engine/learnedpace.h"

#include <algorithm>

namespace domainreg::registry {

namespace {

using std::chrono::milliseconds;

// A learned pace: after a rate limit each answer brings the interval three quarters of the way
// back to its target, which sits this many thousandths above the interval last refused (and
// no longer than the shortest one answered without a limit). At the target, an interval answered
// without a limit is tried a tenth shorter every kWideProbeEvery answers while the refused and
// the answered intervals are far apart, else a hundredth shorter every kNarrowProbeEvery.
constexpr int kTargetMargin = 1060;
constexpr int kWideProbeEvery = 2;
constexpr int kNarrowProbeEvery = 50;
// The longest pace halving makes of a registry's (a configured one may be longer): beyond it
// a registry that keeps refusing is left alone by its back-offs, and single checks still get a
// turn within their lookup limit once it answers again.
constexpr milliseconds kLongestLearnedPace{30000};

}  // namespace

void LearnedPace::slowDown(milliseconds gap, milliseconds firstPace) {
    const milliseconds refused = std::max(gap, milliseconds{0});
    if (answeredGap != milliseconds::max() && refused >= answeredGap * 19 / 20) {
        // Refused about where it once answered: the registry has grown stricter (or limits
        // all its clients together), and is now expected to answer a little later.
        answeredGap = answeredGap * 17 / 16;
        refusedGap = answeredGap * 19 / 20;
    } else {
        refusedGap = refused;
    }
    interval = interval.count() == 0
                   ? std::max(firstPace, configured)
                   : std::min(interval * 2, std::max(kLongestLearnedPace, configured));
    lastCut = Clock::now();
    calm = 0;
}

void LearnedPace::speedUp(milliseconds gap) {
    if (interval <= configured) {
        return;  // at the pace set, or none learned
    }
    if (gap.count() >= 0) {
        answeredGap = std::min(answeredGap, gap);
    }
    // Far apart, the refused and the answered intervals say little of the registry's
    // limit: the answered one is kept to. Close, the limit lies just above the refused one.
    const bool wide = answeredGap == milliseconds::max() || answeredGap > refusedGap * 5 / 4;
    const milliseconds target = answeredGap == milliseconds::max() ? interval
                                : wide                             ? answeredGap
                                       : std::min(answeredGap, refusedGap * kTargetMargin / 1000);
    if (interval > target) {
        interval -= (interval - target) * 3 / 4;
        interval = std::max(interval, configured);
        calm = 0;
        return;
    }
    if (++calm >= (wide ? kWideProbeEvery : kNarrowProbeEvery)) {
        calm = 0;
        interval = std::max(configured, interval * (wide ? 9 : 99) / (wide ? 10 : 100));
    }
}

}  // namespace domainreg::registry
