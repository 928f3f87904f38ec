#include "service/replies.h"

namespace domainreg::service {

void addHeaders(MHD_Response* response, unsigned status, std::string_view type,
                const ReplyHeaders& headers) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW,
                                std::string(headers.allow).c_str());
    }
    if (headers.retryAfter.count() > 0) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                                std::to_string(headers.retryAfter.count()).c_str());
    }
    if (!headers.corsOrigin.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_ORIGIN,
                                std::string(headers.corsOrigin).c_str());
        MHD_add_response_header(response, "Access-Control-Expose-Headers", "Retry-After");
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Origin");
    }
}

MHD_Result queue(MHD_Connection* connection, unsigned status, const std::string& body,
                 std::string_view type, const ReplyHeaders& headers) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) {
        return MHD_NO;
    }
    addHeaders(response, status, type, headers);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

}  // namespace domainreg::service
