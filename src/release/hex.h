// Hexadecimal text of byte strings, as the release and kick formats use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace release {

// Lower-case hex digits of the bytes.
std::string HexEncode(std::string_view bytes);
// Either case accepted; nullopt for an odd length or a non-hex character.
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace release
