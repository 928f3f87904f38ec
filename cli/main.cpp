// domainreg-check: tells whether domain names are registered, by asking the check service in
// one bulk request, or, when no service answers, the registries themselves from this process.
#include <curl/curl.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "cli/answer.h"
#include "cli/inputs.h"
#include "cli/localcheck.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/serviceclient.h"
#include "cli/terminal.h"
#include "cli/words.h"
#include "registry/answers/answerjson.h"
#include "registry/engine/lookupengine.h"
#include "registry/engine/lookupoptions.h"
#include "registry/routing/suffixdirectory.h"
#include "registry/text/codes.h"
#include "registry/text/utf8.h"

namespace {

using namespace domainreg;
using namespace domainreg::cli;

constexpr const char* kDefaultService = "127.0.0.1:8341";
// After a 429 from the service: the wait when it names none, the longest wait taken, and how
// many times in a row one batch is offered before its names are given up as unknown.
constexpr long kBusyWaitSeconds = 5;
constexpr long kLongestBusyWait = 300;
constexpr int kBusyRounds = 20;
// The service's limit on names in one request when it does not say its own; longer lists go
// in several.
constexpr std::size_t kBulkMax = 10000;
// The longest text sent as a name: anything longer is answered invalid here, as the service
// would answer it, so that no request body is spent on it.
constexpr std::size_t kLongestSendable = registry::kMaxNameInput;
// The progress line shows for more names than this.
constexpr std::size_t kProgressAbove = 3;

// Exit statuses.
constexpr int kAllAnswered = 0;
constexpr int kSomeUnknown = 1;
constexpr int kBadInput = 2;
constexpr int kInterrupted = 130;  // as a shell reports a command ended by SIGINT

struct Options {
    std::vector<std::string> names;
    std::vector<std::string> files;
    std::string suffixes = "com";
    bool allSuffixes = false;
    std::string service = kDefaultService;
    bool json = false;
    bool csv = false;
    std::string only;
    bool listSuffixes = false;
    registry::LookupOptions lookup;
};

Language g_language = Language::English;
bool g_stderrTerminal = false;

// Text for standard error: made safe when that is a terminal.
std::string forStderr(std::string_view text) {
    return g_stderrTerminal ? terminal::safeText(text) : std::string(text);
}

void complain(const std::string& message) {
    std::fprintf(stderr, "domainreg-check: %s\n", forStderr(message).c_str());
}

// The tokens of the command line, the files and standard input ("-"); false after saying
// which file could not be read.
bool gatherTokens(const Options& options, std::vector<std::string>& tokens) {
    bool stdinRead = false;
    auto readStdin = [&] {
        if (!stdinRead && !appendTokens(std::cin, tokens)) {
            complain("cannot read standard input");
            return false;
        }
        stdinRead = true;
        return true;
    };
    for (const std::string& name : options.names) {
        if (name != "-") {
            appendTokens(name, tokens);
        } else if (!readStdin()) {
            return false;
        }
    }
    for (const std::string& file : options.files) {
        if (file == "-") {
            if (!readStdin()) {
                return false;
            }
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in || !appendTokens(in, tokens)) {
            complain("cannot read " + file);
            return false;
        }
    }
    return true;
}

// The answers of one run, by the names' places in the list.
class Run {
public:
    // `sharesTerminal`: the output goes to the terminal the progress line is on, as it comes.
    Run(const std::vector<std::string>& names, Output& output, Progress& progress,
        bool sharesTerminal)
        : m_names(names),
          m_output(output),
          m_progress(progress),
          m_sharesTerminal(sharesTerminal),
          m_answered(names.size()) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            m_places.emplace(names[i], i);
        }
    }

    // An answer line of the service; one for a name not asked or answered already is dropped.
    void line(std::string_view text) {
        if (auto answer = parseAnswer(text)) {
            take(*answer);
        } else if (const auto wait = parseWaitEvent(text)) {
            m_progress.waiting(wait->registry,
                               std::chrono::seconds(wait->waiting > 0 ? wait->seconds : 0));
        }
    }

    void take(const Answer& answer) {
        if (const auto place = m_places.find(answer.input); place != m_places.end()) {
            give(place->second, answer);
        }
    }

    // The answer for the name at `place`, unless it has one.
    void give(std::size_t place, const Answer& answer) {
        if (m_answered[place]) {
            return;
        }
        m_answered[place] = true;
        if (answer.verdict == "unknown") {
            ++m_unknown;
        } else if (answer.verdict == "invalid") {
            if (m_invalid++ == 0) {
                const registry::ReasonWords* reason = registry::findReason(answer.reasonCode);
                const std::string why = g_language == Language::Chinese && reason
                                            ? std::string(reason->zh)
                                            : answer.why;
                m_firstInvalid = "'" + answer.input + "' (" + why + ")";
            }
        }
        if (m_sharesTerminal) {
            m_progress.hide();
        }
        m_output.add(place, answer);
        m_progress.answered();
    }

    std::size_t answered() const { return std::count(m_answered.begin(), m_answered.end(), true); }

    int exitStatus() const {
        if (m_invalid > 0) {
            if (g_language == Language::Chinese) {
                complain(
                    say(Message::NotValid, g_language, std::to_string(m_invalid), m_firstInvalid));
            } else {
                complain(std::to_string(m_invalid) + (m_invalid == 1 ? " name is" : " names are") +
                         " not valid, the first " + m_firstInvalid);
            }
            return kBadInput;
        }
        return m_unknown > 0 ? kSomeUnknown : kAllAnswered;
    }

private:
    const std::vector<std::string>& m_names;
    Output& m_output;
    Progress& m_progress;
    bool m_sharesTerminal;
    std::unordered_map<std::string, std::size_t> m_places;
    std::vector<bool> m_answered;
    std::size_t m_unknown = 0;
    std::size_t m_invalid = 0;
    std::string m_firstInvalid;
};

int check(const Options& options, const registry::LookupConfig& config,
          const std::vector<std::string>& names, Output& output, bool streamsToTerminal) {
    const bool showProgress = names.size() > kProgressAbove && terminal::isTerminal(stderr);
    Progress progress(stderr, names.size(), showProgress, g_language);
    terminal::catchInterrupts();
    Run run(names, output, progress, showProgress && streamsToTerminal);
    output.begin();

    // Text that is not UTF-8 cannot be sent; it cannot be a name either, nor can an over-long
    // one.
    const registry::SuffixDirectory suffixes(config.routing);
    std::vector<std::string> sendable;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (registry::isUtf8(names[i]) && names[i].size() <= kLongestSendable) {
            sendable.push_back(names[i]);
        } else {
            const registry::ApiName resolved = suffixes.resolve(names[i]);
            run.give(i, invalidAnswer(names[i], resolved.error, resolved.reasonCode,
                                      resolved.reducedFrom));
        }
    }

    auto tick = [&] { progress.tick(); };
    const std::string service = serviceAddress(options.service);
    bool local = false;
    std::string failure;
    // Requests within the service's body limit, and within its limit on names: 10 000 unless
    // it refuses that many, when it is asked for its own; halved on each 429.
    std::size_t bulkMax = kBulkMax;
    int busyRounds = 0;
    for (std::size_t first = 0; first < sendable.size() && !terminal::interrupted();) {
        const Batch range = nextBatch(sendable, first, bulkMax, registry::kMaxBulkBody);
        const std::vector<std::string> batch(sendable.begin() + range.first,
                                             sendable.begin() + range.last);
        if (!local && failure.empty()) {
            const StreamOutcome outcome = checkAtService(
                service, batch, [&](std::string_view line) { run.line(line); }, tick);
            if (outcome.kind == StreamOutcome::Kind::Interrupted) {
                break;
            }
            if (outcome.kind == StreamOutcome::Kind::NoService) {
                local = true;
                progress.say(
                    forStderr("domainreg-check: " + say(Message::NoService, g_language, service)));
            } else if (outcome.kind == StreamOutcome::Kind::Failed && outcome.status == 429 &&
                       ++busyRounds <= kBusyRounds) {
                // The service has too much to do: the same names again, fewer at a time,
                // after the wait it asks for.
                const long wait =
                    std::clamp(outcome.retryAfter > 0 ? outcome.retryAfter : kBusyWaitSeconds, 1L,
                               kLongestBusyWait);
                bulkMax = std::max<std::size_t>(1, batch.size() / 2);
                progress.say("domainreg-check: " + say(Message::ServiceBusy, g_language,
                                                       std::to_string(wait),
                                                       std::to_string(bulkMax)));
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
                while (std::chrono::steady_clock::now() < until && !terminal::interrupted()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    tick();
                }
                continue;
            } else if (outcome.kind == StreamOutcome::Kind::Failed) {
                // A service that takes fewer names looks nothing up: the batch goes again, cut
                // to its size.
                const auto said = outcome.status == 413 ? askBulkMax(service) : std::nullopt;
                if (said && *said < batch.size()) {
                    bulkMax = *said;
                    continue;
                }
                failure = outcome.error;
                progress.say(forStderr("domainreg-check: " + failure));
            } else {
                busyRounds = 0;
            }
        }
        if (terminal::interrupted()) {
            break;
        }
        first = range.last;
        if (local) {
            checkLocally(
                batch, config, [&](const Answer& a) { run.take(a); }, tick);
            continue;
        }
        // What the service left unanswered is unknown; after a failure, every name left.
        const std::string why =
            failure.empty() ? "the service did not answer it" : "not answered: " + failure;
        for (const std::string& name : batch) {
            run.take(unknownAnswer(name, why));
        }
    }
    progress.finish();
    output.finish();
    if (terminal::interrupted()) {
        // What was answered is written; the summary says how far the run came.
        const std::size_t answered = run.answered();
        complain(say(Message::Interrupted, g_language) + ": " +
                 say(Message::Answered, g_language, std::to_string(answered),
                     std::to_string(names.size())) +
                 (g_language == Language::Chinese ? "；" : "; ") +
                 say(Message::NotChecked, g_language, std::to_string(names.size() - answered)));
        return kInterrupted;
    }
    return run.exitStatus();
}

// Writes the suffixes the service routes, or the local tables' when no service answers: one a
// line, with the source, the registry and, where known, who may register.
int listSuffixes(const Options& options, const registry::LookupConfig& config) {
    auto body = fetchSuffixes(serviceAddress(options.service));
    if (!body) {
        body = registry::SuffixDirectory(config.routing).suffixesJson(kBulkMax);
    }
    const auto object = nlohmann::json::parse(*body, nullptr, false);
    if (!object.is_object() || !object.contains("suffixes") || !object["suffixes"].is_array()) {
        complain("the service's suffix list cannot be read");
        return kSomeUnknown;
    }
    const bool safe = terminal::isTerminal(stdout);
    auto text = [](const nlohmann::json& entry, const char* key) {
        const auto found = entry.find(key);
        return found != entry.end() && found->is_string() ? found->get<std::string>()
                                                          : std::string();
    };
    std::vector<std::array<std::string, 4>> rows;
    std::size_t width = 0;
    for (const nlohmann::json& entry : object["suffixes"]) {
        if (!entry.is_object()) {
            continue;
        }
        std::string suffix = text(entry, "suffix");
        const std::string unicode = text(entry, "unicode");
        if (!unicode.empty() && unicode != suffix) {
            suffix += " (" + unicode + ")";
        }
        const std::string where =
            !text(entry, "host").empty() ? text(entry, "host") : text(entry, "base");
        std::string restricted;
        if (const std::string code = text(entry, "restricted"); !code.empty()) {
            const registry::CodeWords* row = registry::findRestriction(code);
            restricted = row ? std::string(registry::words(*row, g_language)) : code;
        }
        rows.push_back({suffix, text(entry, "source"), where, restricted});
        width = std::max(width, displayWidth(suffix));
    }
    for (const auto& row : rows) {
        std::string line = row[0] + std::string(width - displayWidth(row[0]) + 2, ' ') + row[1];
        line += std::string(row[1].size() < 6 ? 8 - row[1].size() : 2, ' ') + row[2];
        if (!row[3].empty()) {
            line += "  " + row[3];
        }
        std::cout << (safe ? terminal::safeText(line) : line) << '\n';
    }
    std::cout.flush();
    return kAllAnswered;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    g_language = userLanguage();
    g_stderrTerminal = terminal::isTerminal(stderr);
    CLI::App app{
        "Tells whether domain names are registered, from the registries' own data.\n"
        "Asks the check service domainreg-checkd; when none answers, asks the registries itself.\n"
        "A bare label is checked under each suffix of --suffixes, a name with a dot as it is.\n"
        "Exit status: 0 every name has a verdict, 1 some are unknown, 2 bad usage or an invalid "
        "name.",
        "domainreg-check"};
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("--version", std::string("domainreg-check ") + DOMAINREG_VERSION);
    app.add_option("names", options.names,
                   "NAME or LABEL to check (several may be separated by blanks or commas; '-' "
                   "reads them from standard input)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("-f,--file", options.files,
                   "FILE of names or labels, one per line or separated by blanks or commas ('-': "
                   "standard input; repeatable)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* suffixes = app.add_option("-s,--suffixes", options.suffixes,
                                    "suffixes for bare labels, separated by commas")
                         ->capture_default_str();
    app.add_flag("--all-suffixes", options.allSuffixes,
                 "every suffix the window offers: com net org com.cn net.cn org.cn gov.cn info "
                 "biz tv cc cn name")
        ->excludes(suffixes);
    app.add_option("--service", options.service,
                   "HOST[:PORT] of the check service (port 8341 when none is given)")
        ->capture_default_str();
    auto* json = app.add_flag("--json", options.json,
                              "one JSON object per line, as the check service's API gives them");
    app.add_flag("--csv", options.csv,
                 "CSV as the check page exports it (UTF-8 with a byte order mark)")
        ->excludes(json);
    app.add_option("--only", options.only,
                   "write only answers of these verdicts, separated by commas: free, registered, "
                   "reserved, unknown, invalid");
    app.add_flag("--list-suffixes", options.listSuffixes,
                 "list the suffixes that can be checked (the service's, else this program's "
                 "own tables) and exit");
    auto* group = app.add_option_group(
        "Registry options", "used when no check service answers, as domainreg-checkd takes them");
    registry::addLookupOptions(*group, options.lookup);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& error) {
        complain(std::string(error.what()) + " (see --help)");
        return kBadInput;
    }

    std::set<std::string> only;
    if (!options.only.empty()) {
        std::vector<std::string> words;
        appendTokens(options.only, words);
        for (const std::string& word : words) {
            if (word != "free" && word != "registered" && word != "reserved" && word != "unknown" &&
                word != "invalid") {
                complain("--only takes free, registered, reserved, unknown or invalid, not '" +
                         word + "'");
                return kBadInput;
            }
            only.insert(word);
        }
    }
    std::string error;
    const auto chosen = options.allSuffixes ? std::optional(windowSuffixes())
                                            : parseSuffixes(options.suffixes, &error);
    if (!chosen) {
        complain("--suffixes: " + error);
        return kBadInput;
    }
    const auto config = registry::lookupConfig(options.lookup, &error);
    if (!config) {
        complain(error);
        return kBadInput;
    }
    if (options.listSuffixes) {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            complain("libcurl could not be initialised");
            return kSomeUnknown;
        }
        const int status = listSuffixes(options, *config);
        curl_global_cleanup();
        return status;
    }
    std::vector<std::string> tokens;
    if (!gatherTokens(options, tokens)) {
        return kBadInput;
    }
    const std::vector<std::string> names = expandNames(tokens, *chosen);
    if (names.empty()) {
        complain("no names to check (see --help)");
        return kBadInput;
    }

    const Format format = options.json ? Format::Json : options.csv ? Format::Csv : Format::Table;
    const bool colour =
        format == Format::Table && terminal::isTerminal(stdout) && terminal::coloursAllowed();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        complain("libcurl could not be initialised");
        return kSomeUnknown;
    }
    std::ios::sync_with_stdio(false);
    OutputStyle style;
    style.language = g_language;
    style.terminal = terminal::isTerminal(stdout);
    style.colour = colour;
    for (const std::string& name : names) {
        style.nameWidth = std::max(style.nameWidth, displayWidth(name));
    }
    Output output(std::cout, format, std::move(only), style);
    const int status = check(options, *config, names, output, terminal::isTerminal(stdout));
    curl_global_cleanup();
    return status;
}
