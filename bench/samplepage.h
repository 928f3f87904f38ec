#pragma once

#include <cstddef>
#include <string>

namespace domainreg::bench {

// A GBK result page of exactly `size` bytes, shaped like a registrar's reply: HTML rows with
// Chinese verdict texts, several of which share their first bytes with the not-registered
// phrase, and paragraphs of Chinese prose, so that a search meets many near misses. With
// `withMarker` the phrase itself sits just before the closing tags, so finding it means nearly
// every byte was read.
std::string samplePage(std::size_t size, bool withMarker);

}  // namespace domainreg::bench
