#pragma once

#include <microhttpd.h>

#include <chrono>
#include <string>
#include <string_view>

// The front's answers as libmicrohttpd responses: their types and headers.
namespace domainreg::service {

inline constexpr std::string_view kHtml = "text/html; charset=GBK";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json; charset=utf-8";
inline constexpr std::string_view kNdjson = "application/x-ndjson";
inline constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// What an answer carries besides its type and body.
struct ReplyHeaders {
    std::chrono::seconds retryAfter{};
    std::string_view allow = "GET, HEAD";  // for 405
    std::string_view corsOrigin;           // an allowed foreign origin
};

// Adds the type and the headers `headers` asks for (Allow with a 405 only).
void addHeaders(MHD_Response* response, unsigned status, std::string_view type,
                const ReplyHeaders& headers);

// Queues `body` as the answer.
MHD_Result queue(MHD_Connection* connection, unsigned status, const std::string& body,
                 std::string_view type, const ReplyHeaders& headers = {});

}  // namespace domainreg::service
