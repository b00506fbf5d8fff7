// Reading a center command's payload: the payload is a JSON object whose
// values the center may send as strings, numbers or booleans, so every
// reader accepts the forms an operator would type.
//
//   plStr: a string as it is, a boolean as "true"/"false", a number as Go's
//          %v prints it ("2", "1.5", "1e+06"); empty when missing or null.
//   plInt: a base-10 integer string, or a number truncated toward zero;
//          the default otherwise (and for numbers beyond 64 bits).
//   plBool: "true", "1", a non-zero number or true.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace probe {

using Payload = common::json::Json;  // always an object

// The payload of a fetched command: an object as sent; absent, null or
// anything else gives an empty object.
Payload DecodePayload(const common::json::Json& sent);

std::string plStr(const Payload& p, std::string_view key);
int64_t plInt(const Payload& p, std::string_view key, int64_t def);
bool plBool(const Payload& p, std::string_view key);

}  // namespace probe
