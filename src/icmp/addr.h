// The address type of the ICMP engine: the project's IP value.
#pragma once

#include "common/ip.h"

namespace icmp {

using Addr = common::IP;

}  // namespace icmp
