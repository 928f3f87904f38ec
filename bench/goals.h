#pragma once

#include <functional>
#include <span>
#include <string_view>

namespace domainreg::bench {

// How a figure is compared with its limit.
enum class Bound { AtMost, Below, AtLeast, None };  // None: a figure shown for context

// A goal as a ratio of two benchmarks of the same run. With `bySpeed` the ratio is of
// throughputs (baseline time / measured time), otherwise of times (measured / baseline).
struct Goal {
    std::string_view title;
    std::string_view measured;  // benchmark names
    std::string_view baseline;
    bool bySpeed;
    Bound bound;
    double limit;
};

// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB, or -1.
long statusKiB(std::string_view field);

// Prints one figure and whether it meets its bound; returns whether it does.
bool reportFigure(std::string_view title, double figure, std::string_view unit, Bound bound,
                  double limit);

// How often each benchmark is repeated, and the least time of one repetition. Many short
// repetitions, randomly interleaved, let both sides of each ratio see the same machine load.
struct Schedule {
    int repetitions;
    double minSeconds;
};

// For a program whose goals are numbered: whether goal `number` ('1', '2', …) is to run, that
// is, named alone among the arguments or no argument given.
bool goalWanted(int argc, char** argv, char number);
bool goalWanted(int argc, char** argv, std::string_view number);

// The body of a program whose goals are numbered: runs `goals` with libcurl set up, which
// returns whether every goal it ran was met. An exception is said, under the program's name,
// and counts as a goal missed. Returns 0 when every goal was met, 1 when not, 2 when libcurl
// cannot be set up.
int runNumberedGoals(std::string_view program, const std::function<bool()>& goals);

// Runs the registered benchmarks on `schedule`, then prints every goal from the medians.
// Command-line options of Google Benchmark still apply and win over the schedule.
// Returns 0 when every goal is met.
int runWithGoals(int argc, char** argv, std::span<const Goal> goals, Schedule schedule);

}  // namespace domainreg::bench
