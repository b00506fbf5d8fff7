#include "common/result.h"

#include <cctype>
#include <cstring>

namespace common {

Error ErrnoError(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text));
}

Error ErrnoError(std::string_view op, int err) { return ErrnoError(err).Wrap(op); }

}  // namespace common
