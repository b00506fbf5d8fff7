// The DNS check's own stub client: one query to one resolver over UDP, with
// a retry over TCP when the reply is truncated.
#pragma once

#include <string>
#include <string_view>

#include "checks/net.h"

namespace checks {

// Sends `query` to resolver port 53 and returns the reply. The UDP reply must
// be at least a header and carry `id`; a truncated one is fetched again over
// TCP, and kept as it is when TCP fails. The socket is bound to `src` when it
// and the resolver are of the same kind (a resolver name counts as not IPv4).
NetResult<std::string> dnsExchange(const common::Ctx& ctx, const std::string& resolver, std::string_view src,
                                   std::string_view query, uint16_t id);

// SystemResolver over another file.
std::string systemResolverFrom(const std::string& path);

}  // namespace checks
