// Which protocols a libcurl handle may speak. Every transfer of the probe
// (center API, HTTP checks, release downloads) is HTTP or HTTPS; a URL or
// redirect naming anything else (file://, gopher://, ...) must fail instead
// of reaching local files or other services.
#pragma once

#include <curl/curl.h>

namespace api {

// Limits the handle, and the redirects it follows, to HTTP and HTTPS.
// Uses the bit-mask options that every supported libcurl knows (the text
// form came with curl 7.85, after Ubuntu 22.04's 7.81).
CURLcode LimitToHTTP(CURL* e);

}  // namespace api
