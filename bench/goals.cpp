#include "bench/goals.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace domainreg::bench {

namespace {

// Indexed by the numeric value of Bound, so the order must follow the enum; Bound::None has no
// text here.
constexpr const char* kBoundText[] = {"<=", "<", ">="};

// The console report, plus every repetition's time per iteration kept by benchmark name.
class CollectingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Repetitions also yield aggregate runs such as mean and deviation, which would
            // distort the median if kept.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
            }
        }
    }

    // The median time of a benchmark, or a negative value when it did not run.
    double median(std::string_view name) const {
        const auto it = m_times.find(std::string(name));
        if (it == m_times.end() || it->second.empty()) {
            return -1;
        }
        // Works on a copy, since nth_element reorders its input. For an even count this takes the
        // upper middle: of 30 times, index 15, the 16th smallest.
        std::vector<double> times = it->second;
        const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
        std::nth_element(times.begin(), middle, times.end());
        return *middle;
    }

private:
    std::map<std::string, std::vector<double>, std::less<>> m_times;
};

}  // namespace

bool goalWanted(int argc, char** argv, char number) {
    return goalWanted(argc, argv, std::string_view(&number, 1));
}

bool goalWanted(int argc, char** argv, std::string_view number) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == number) {
            return true;
        }
    }
    return argc < 2;
}

int runNumberedGoals(std::string_view program, const std::function<bool()>& goals) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return 2;
    }
    bool allMet = false;
    try {
        // An exception leaves allMet false, so the program still cleans up libcurl and returns 1.
        allMet = goals();
    } catch (const std::exception& error) {
        std::printf("%.*s: %s\n", static_cast<int>(program.size()), program.data(), error.what());
    }
    curl_global_cleanup();
    return allMet ? 0 : 1;
}

bool reportFigure(std::string_view title, double figure, std::string_view unit, Bound bound,
                  double limit) {
    // Returns before the kBoundText lookup below, which has no entry for None.
    if (bound == Bound::None) {
        std::printf("INFO %-58.*s %10.3f%.*s  (no goal)\n", static_cast<int>(title.size()),
                    title.data(), figure, static_cast<int>(unit.size()), unit.data());
        return true;
    }
    // A NaN figure fails each comparison and so counts as not met.
    bool met = false;
    switch (bound) {
        case Bound::AtMost:
            met = figure <= limit;
            break;
        case Bound::Below:
            met = figure < limit;
            break;
        case Bound::AtLeast:
            met = figure >= limit;
            break;
        case Bound::None:
            break;
    }
    std::printf("GOAL %-58.*s %10.3f%.*s  (goal %s %.3f%.*s)  %s\n", static_cast<int>(title.size()),
                title.data(), figure, static_cast<int>(unit.size()), unit.data(),
                kBoundText[static_cast<int>(bound)], limit, static_cast<int>(unit.size()),
                unit.data(), met ? "met" : "NOT MET");
    return met;
}

int runWithGoals(int argc, char** argv, std::span<const Goal> goals, Schedule schedule) {
    // Defaults go first: a later option on the command line wins.
    std::vector<char*> args(argv, argv + argc);
    // These strings must stay alive as named locals, because args holds pointers into their
    // buffers.
    std::string repetitions = "--benchmark_repetitions=" + std::to_string(schedule.repetitions);
    std::string minTime = "--benchmark_min_time=" + std::to_string(schedule.minSeconds);
    // Mixing the repetitions of different benchmarks spreads slow drift of the machine over both
    // sides of a ratio.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {repetitions.data(), minTime.data(), interleave.data()});
    int count = static_cast<int>(args.size());
    // Initialize removes the options it knows and lowers count, so whatever remains is
    // unrecognized.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::printf("\n");

    bool allMet = true;
    for (const Goal& goal : goals) {
        const double measured = reporter.median(goal.measured);
        const double baseline = reporter.median(goal.baseline);
        // Catches the -1 of a benchmark that did not run, for example one filtered out, and avoids
        // dividing by zero.
        if (measured <= 0 || baseline <= 0) {
            std::printf("GOAL %-58.*s not measured\n", static_cast<int>(goal.title.size()),
                        goal.title.data());
            allMet = false;
            continue;
        }
        // Times of 50 measured and 100 baseline give 2 by speed, but 0.5 by time.
        const double ratio = goal.bySpeed ? baseline / measured : measured / baseline;
        // reportFigure stands on the left of && so that later goals are still printed after a
        // miss.
        allMet = reportFigure(goal.title, ratio, "", goal.bound, goal.limit) && allMet;
    }
    return allMet ? 0 : 1;
}

long statusKiB(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon check keeps a field from matching a longer name that begins with it. stol then
        // skips the padding and stops at the unit.
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

}  // namespace domainreg::bench
