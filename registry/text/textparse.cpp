#include "registry/text/textparse.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "core/asciitext.h"
#include "registry/text/names.h"

namespace domainreg::registry {

std::optional<SuffixOption> readSuffixOption(std::string_view option, std::string_view form,
                                             std::string* error) {
    auto fail = [error](std::string_view reason) -> std::optional<SuffixOption> {
        if (error) {
            *error = reason;
        }
        return std::nullopt;
    };
    const std::size_t equals = option.find('=');
    if (equals == std::string_view::npos) {
        return fail("expected " + std::string(form));
    }
    SuffixOption read{asciiLowered(option.substr(0, equals)), option.substr(equals + 1)};
    if (!isAscii(read.suffix)) {
        // An IDN suffix given by its U-labels.
        auto aLabels = normalizeName(option.substr(0, equals));
        if (!aLabels) {
            return fail("the suffix is not a domain suffix");
        }
        read.suffix = std::move(*aLabels);
    }
    if (!isLdhName(read.suffix)) {
        return fail("the suffix is not a domain suffix");
    }
    return read;
}

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text,
                                                      std::chrono::milliseconds longest) {
    const bool plain = !text.empty() && text.front() != '.' && text.back() != '.' &&
                       std::count(text.begin(), text.end(), '.') <= 1 &&
                       std::all_of(text.begin(), text.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    double value = 0;
    if (!plain ||
        std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) {
        return std::nullopt;
    }
    if (value * 1000 > static_cast<double>(longest.count())) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<long long>(value * 1000 + 0.5));
}

std::chrono::milliseconds millisFromSeconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace domainreg::registry
