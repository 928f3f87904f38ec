#pragma once

#include <string_view>

// Fixed texts of the check, as GBK bytes (the program's text encoding).
namespace domainreg::gbk {

// "未被注册的域名：" (ends in a full-width colon): the reply phrase for a free name.
inline constexpr std::string_view kNotRegisteredMarker =
    "\xCE\xB4\xB1\xBB\xD7\xA2\xB2\xE1\xB5\xC4\xD3\xF2\xC3\xFB\xA3\xBA";
// "未被注册。"
inline constexpr std::string_view kNotRegisteredText = "\xCE\xB4\xB1\xBB\xD7\xA2\xB2\xE1\xA1\xA3";
// "已注册。"
inline constexpr std::string_view kRegisteredText = "\xD2\xD1\xD7\xA2\xB2\xE1\xA1\xA3";
// ":查询出错!"
inline constexpr std::string_view kQueryFailedText = ":\xB2\xE9\xD1\xAF\xB3\xF6\xB4\xED!";

}  // namespace domainreg::gbk
