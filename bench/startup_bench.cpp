// Start-up of domainreg to its first painted frame on the offscreen platform, and its resident
// memory then, against the floor a window like it cannot go below: a bare window of the same
// size that initialises libcurl and draws the welcome text in the window font. A bare empty
// Qt Widgets window and two variants of it are measured too, for context. All are built with
// the same flags and run as child processes with the first-frame hook preloaded, in turn, many
// times; the medians are compared.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/goals.h"

extern char** environ;

using namespace domainreg::bench;

namespace {

constexpr int kDefaultRounds = 21;
constexpr int kWarmUpRounds = 2;  // page the libraries and fonts in; not counted
constexpr auto kRunTimeout = std::chrono::seconds(60);
constexpr double kLimit = 1.10;

struct Program {
    const char* name;
    const char* path;
};

// The first two are the goal's sides; the others show what the HTTP library and the font
// system cost a bare window.
enum Role : std::size_t { kFloor, kProduct, kMinimal, kMinimalCurl, kMinimalText, kProgramCount };
constexpr Program kPrograms[] = {
    {"floor", DOMAINREG_FLOOR_WINDOW},
    {"domainreg", DOMAINREG_PROGRAM},
    {"minimal", DOMAINREG_MINIMAL_WINDOW},
    {"minimal+curl", DOMAINREG_MINIMAL_WINDOW_CURL},
    {"minimal+CJK label", DOMAINREG_MINIMAL_WINDOW_TEXT},
};
static_assert(std::size(kPrograms) == kProgramCount);

// The ratios shown for each measure: the goal's, then the context figures.
struct Ratio {
    Role measured;
    Role baseline;
    bool goal;
};
constexpr Ratio kRatios[] = {
    {kProduct, kFloor, true},        {kProduct, kMinimal, false},     {kFloor, kMinimal, false},
    {kMinimalCurl, kMinimal, false}, {kMinimalText, kMinimal, false},
};

// One run: nanoseconds from just before the spawn to the first frame, and memory in KiB.
struct Sample {
    double startNs;
    double peakKiB;
    double residentKiB;
};

// A fresh directory for the report files, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "startupXXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

long long monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// This process's environment with the offscreen platform, the preloaded hook and its report
// file set; without a runtime directory Qt warns on every start, so the report's is lent.
std::vector<std::string> childEnvironment(const std::filesystem::path& report) {
    constexpr std::string_view kSet[] = {
        "QT_QPA_PLATFORM=", "LD_PRELOAD=", "DOMAINREG_FIRST_FRAME_REPORT="};
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (std::none_of(std::begin(kSet), std::end(kSet),
                         [&](std::string_view name) { return text.starts_with(name); })) {
            entries.emplace_back(text);
        }
    }
    entries.push_back("QT_QPA_PLATFORM=offscreen");
    entries.push_back(std::string("LD_PRELOAD=") + DOMAINREG_FIRST_FRAME_HOOK);
    entries.push_back("DOMAINREG_FIRST_FRAME_REPORT=" + report.string());
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        entries.push_back("XDG_RUNTIME_DIR=" + report.parent_path().string());
    }
    return entries;
}

// Waits for the child until the deadline, then kills it; returns its wait status, if it ended
// by itself.
std::optional<int> waitBounded(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            return status;
        }
        if (done < 0) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
}

// Runs the program once up to its first frame.
std::optional<Sample> runOnce(const Program& program, const std::filesystem::path& report) {
    std::filesystem::remove(report);
    std::vector<std::string> environment = childEnvironment(report);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string path = program.path;
    char* argv[] = {path.data(), nullptr};

    const long long start = monotonicNs();
    pid_t child = 0;
    if (::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        return std::nullopt;
    }
    const std::optional<int> status = waitBounded(child);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return std::nullopt;
    }
    long long frame = 0;
    Sample sample{};
    std::ifstream in(report);
    if (!(in >> frame >> sample.peakKiB >> sample.residentKiB)) {
        return std::nullopt;
    }
    sample.startNs = static_cast<double>(frame - start);
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Side {
    std::vector<double> startNs, peakKiB, residentKiB;

    void add(const Sample& sample) {
        startNs.push_back(sample.startNs);
        peakKiB.push_back(sample.peakKiB);
        residentKiB.push_back(sample.residentKiB);
    }
};

// A measure of every program: the goal is the product's median over the reference's.
struct Measure {
    const char* tag;  // the goal's number, or in brackets for a figure without a goal
    const char* title;
    std::vector<double> Side::*values;
    double scale;  // from the sample's unit to the shown one
    const char* unit;
    Bound bound;
};

constexpr Measure kMeasures[] = {
    {"5a", "start-up to first frame", &Side::startNs, 1e-6, "ms", Bound::AtMost},
    {"5b", "VmRSS at first frame", &Side::residentKiB, 1.0 / 1024, "MiB", Bound::AtMost},
    {"(5b)", "VmHWM at first frame", &Side::peakKiB, 1.0 / 1024, "MiB", Bound::None},
};

// Prints the medians of a measure, its goal and the context programs' ratios.
bool reportMeasure(const Measure& measure, const Side (&sides)[kProgramCount]) {
    bool allMet = true;
    double medians[kProgramCount];
    std::printf("%s %s, medians:", measure.tag, measure.title);
    for (std::size_t i = 0; i < kProgramCount; ++i) {
        medians[i] = median(sides[i].*measure.values);
        std::printf("%s %s %.1f %s", i == 0 ? "" : ",", kPrograms[i].name,
                    medians[i] * measure.scale, measure.unit);
    }
    std::printf("\n");
    // The goal's figure under its number; the context figures in brackets, without a goal.
    for (const Ratio& ratio : kRatios) {
        const bool goal = ratio.goal && measure.bound != Bound::None;
        const std::string tag = std::string(measure.tag).starts_with('(') || goal
                                    ? std::string(measure.tag)
                                    : "(" + std::string(measure.tag) + ")";
        const std::string title = tag + " " + measure.title + ", " +
                                  kPrograms[ratio.measured].name + " / " +
                                  kPrograms[ratio.baseline].name;
        const bool met = reportFigure(title, medians[ratio.measured] / medians[ratio.baseline], "",
                                      goal ? measure.bound : Bound::None, kLimit);
        allMet = met && allMet;
    }
    return allMet;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = kDefaultRounds;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::max(1, std::atoi(argv[2]));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
        return 2;
    }
    const TempDir directory;
    if (directory.path().empty()) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    const std::filesystem::path report = directory.path() / "frame";

    Side sides[kProgramCount];
    for (int round = -kWarmUpRounds; round < rounds; ++round) {
        // Each round starts with another program, so that none always follows the same one.
        const std::size_t first = static_cast<std::size_t>(round + kWarmUpRounds) % kProgramCount;
        if (round < 0) {
            std::printf("warm-up: ");
        } else {
            std::printf("round %d:", round + 1);
        }
        for (std::size_t step = 0; step < kProgramCount; ++step) {
            const std::size_t index = (first + step) % kProgramCount;
            const std::optional<Sample> sample = runOnce(kPrograms[index], report);
            if (!sample) {
                std::printf("\nGOAL 5  %s did not reach its first frame; no figure\n",
                            kPrograms[index].name);
                return 1;
            }
            if (round >= 0) {
                sides[index].add(*sample);
            }
            std::printf(" %s %.1f ms %.1f MiB;", kPrograms[index].name, sample->startNs * 1e-6,
                        sample->residentKiB / 1024);
        }
        std::printf("\n");
    }
    std::printf("\n");

    bool allMet = true;
    for (const Measure& measure : kMeasures) {
        allMet = reportMeasure(measure, sides) && allMet;
    }
    return allMet ? 0 : 1;
}
