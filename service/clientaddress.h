#pragma once

#include <string>
#include <string_view>
#include <vector>

struct MHD_Connection;

// Who the client of a connection is: its peer, the address a trusted peer's PROXY header
// named, or behind a trusted proxy the last X-Forwarded-For entry.
namespace domainreg::service {

// The socket context the front gives a connection whose address a trusted peer's PROXY
// header named.
void* namedByHeaderContext();

// The peer's address as platform::canonicalAddress writes it.
std::string peerOf(MHD_Connection* connection);
// The connection's socket; -1 when libmicrohttpd does not say.
int connectionFd(MHD_Connection* connection);

// The entry a proxy added to an X-Forwarded-For value (its last; earlier ones are whatever
// the client sent), without blanks.
std::string_view lastForwardedFor(std::string_view value);

// The client's address: the peer's (or the one a trusted peer's PROXY header named), or
// behind one of `trustedProxies` the last X-Forwarded-For entry, when it is an address.
std::string clientOf(const std::vector<std::string>& trustedProxies, MHD_Connection* connection);

}  // namespace domainreg::service
