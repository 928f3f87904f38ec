#pragma once

// The result area's text when the window opens, one line per entry (UTF-8); the studio's
// home page follows the last line.
namespace domainreg {

inline constexpr const char* kWelcomeLines[] = {
    "欢迎使用Quorvel域名注册查询软件!",
    "输入要查询的域名，如vorlida,选择查询的域名后缀，如.com,",
    "点击\"查询\"按纽，即可查询该域名是否已经注册。",
    "查询时本机应该已经连上互联网。",
    "",
    "Quorvel域名注册查询软件是用来查询某一域名是否注册或过期失效的软件。",
    "它支持多种类型的域名后缀，如com,net,org,com.cn,net.cn,org.cn,gov.cn,",
    "info,biz,tv,cc,cn,name,支持英文域名查询和中文域名查询，过期域名查询。",
    "本软件特别适合注册新域名或者注册刚失效的域名的用户。",
    "作者主页(Quorvel软件工作室)：",
};

}  // namespace domainreg
