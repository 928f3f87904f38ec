#include "service/clientaddress.h"

#include <microhttpd.h>

#include <strings.h>

#include <algorithm>

#include "service/platform.h"

namespace domainreg::service {

namespace {
char kNamedByHeader;
}  // namespace

void* namedByHeaderContext() {
    return &kNamedByHeader;
}

std::string peerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return platform::peerAddress(info ? info->client_addr : nullptr);
}

int connectionFd(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

std::string_view lastForwardedFor(std::string_view value) {
    if (const auto comma = value.rfind(','); comma != std::string_view::npos) {
        value = value.substr(comma + 1);
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return value;
}

std::string clientOf(const std::vector<std::string>& trustedProxies, MHD_Connection* connection) {
    std::string peer = peerOf(connection);
    const MHD_ConnectionInfo* context =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (context && context->socket_context == namedByHeaderContext()) {
        return peer;
    }
    if (std::find(trustedProxies.begin(), trustedProxies.end(), peer) == trustedProxies.end()) {
        return peer;
    }
    std::string_view last;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* user, MHD_ValueKind, const char* key, const char* value) {
            if (key && value && strcasecmp(key, "X-Forwarded-For") == 0) {
                *static_cast<std::string_view*>(user) = value;
            }
            return MHD_YES;
        },
        &last);
    return platform::canonicalAddress(lastForwardedFor(last)).value_or(peer);
}

}  // namespace domainreg::service
