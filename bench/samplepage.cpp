/*
 * Builds the page by repeating four kinds of table row, with a paragraph of prose after every
 * fourth, until the wanted size is reached. The result is then cut to that size and its end
 * overwritten with the closing tags, preceded by the marker when asked for. The same arguments
 * give the same bytes.
 */
#include "bench/samplepage.h"

#include <string_view>

#include "core/gbk.h"

namespace domainreg::bench {

namespace {

constexpr std::string_view kHead =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">"
    "<title>domain check</title></head><body><table>\n";
constexpr std::string_view kFoot = "</td></tr></table></body></html>\n";
// "已被注册的域名：": differs from the not-registered phrase only in its first character.
const std::string kTakenPhrase = "\xD2\xD1" + std::string(gbk::kNotRegisteredMarker.substr(2));

// "我们为您提供域名注册查询服务，未注册的域名可以立即注册，请问您要查询的文字是什么？":
// ordinary prose, dense in the lead byte 0xCE that also starts the phrase.
constexpr std::string_view kNotice =
    "\xCE\xD2\xC3\xC7\xCE\xAA\xC4\xFA\xCC\xE1\xB9\xA9\xD3\xF2\xC3\xFB\xD7\xA2\xB2\xE1\xB2\xE9"
    "\xD1\xAF\xB7\xFE\xCE\xF1\xA3\xAC\xCE\xB4\xD7\xA2\xB2\xE1\xB5\xC4\xD3\xF2\xC3\xFB\xBF\xC9"
    "\xD2\xD4\xC1\xA2\xBC\xB4\xD7\xA2\xB2\xE1\xA3\xAC\xC7\xEB\xCE\xCA\xC4\xFA\xD2\xAA\xB2\xE9"
    "\xD1\xAF\xB5\xC4\xCE\xC4\xD7\xD6\xCA\xC7\xCA\xB2\xC3\xB4\xA3\xBF";

struct RowText {
    std::string_view suffix;
    std::string_view verdict;
};

// The entries are views, so kTakenPhrase must outlive this table and be defined above it: strings
// in one source file are initialised in order of definition.
const RowText kRows[] = {
    {".com", gbk::kRegisteredText},
    {".com.cn", gbk::kNotRegisteredText},  // "未被注册。": the phrase's first eight bytes
    {".net", kTakenPhrase},
    {".org.cn", gbk::kQueryFailedText},
};

}  // namespace

std::string samplePage(std::size_t size, bool withMarker) {
    std::string page;
    page.reserve(size + 256);
    page.append(kHead);
    for (std::size_t i = 0; page.size() < size; ++i) {
        const RowText& row = kRows[i % std::size(kRows)];
        page.append("<tr><td>example")
            .append(std::to_string(i))
            .append(row.suffix)
            .append("</td><td>")
            .append(row.verdict)
            .append("</td></tr>\n");
        // With four rows this holds for i = 3, 7, 11 and so on.
        if (i % std::size(kRows) == std::size(kRows) - 1) {
            page.append("<tr><td colspan=\"2\">").append(kNotice).append("</td></tr>\n");
        }
    }
    // The last row usually overshoots; a size below that of the head cuts the head instead.
    page.resize(size);
    const std::string tail = withMarker
                                 ? std::string(gbk::kNotRegisteredMarker) + std::string(kFoot)
                                 : std::string(kFoot);
    // The tail replaces bytes rather than adding any, so the length stays exact: without the
    // marker, the 33 closing bytes of a 1024-byte page start at offset 991. It may cut into a row.
    // A page shorter than the tail gets neither closing tags nor marker.
    if (tail.size() <= size) {
        page.replace(size - tail.size(), tail.size(), tail);
    }
    return page;
}

}  // namespace domainreg::bench
