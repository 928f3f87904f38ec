#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace domainreg::registry {

// A SAX handler that reads nothing and stops the parse once objects and arrays nest deeper
// than `kMaxDepth`. Readers derive from it and hide the events they care about; the parser is
// a template over the handler, so hiding is enough.
struct DepthLimitedSax {
    using json = nlohmann::json;
    static constexpr int kMaxDepth = 64;

    int depth = 0;  // open objects and arrays around the current event

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return ++depth <= kMaxDepth; }
    bool key(std::string&) { return true; }
    bool end_object() {
        --depth;
        return true;
    }
    bool start_array(std::size_t) { return ++depth <= kMaxDepth; }
    bool end_array() {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

// Runs `handler` over `text` as strict JSON; false on malformed text, too deep nesting or a
// handler that stopped the parse.
template <typename Handler>
bool saxParse(std::string_view text, Handler& handler) {
    try {
        return nlohmann::json::sax_parse(text.begin(), text.end(), &handler,
                                         nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace domainreg::registry
