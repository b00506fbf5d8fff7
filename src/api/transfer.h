// The libcurl plumbing every HTTP transfer of the probe shares (center API,
// HTTP checks, release downloads): which protocols a handle may speak, and
// the loop that drives one transfer while honouring a stop token and the
// caller's time limits.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/cancel.h"

namespace api {

// Limits the handle, and the redirects it follows, to HTTP and HTTPS, so a
// URL or redirect naming anything else (file://, gopher://, ...) fails
// instead of reaching local files or other services. Uses the bit-mask
// options that every supported libcurl knows (the text form came with curl
// 7.85, after Ubuntu 22.04's 7.81).
CURLcode LimitToHTTP(CURL* e);

// The options every exchange of the center client and the HTTP check sets
// alike: no signals, no proxy, gzip answers, redirects left to the caller
// (which checks each hop), the request's header lines, and where the
// answer's header lines and body go.
void SetExchangeOptions(CURL* e, curl_slist* headers, curl_write_callback onHeader, curl_write_callback onBody,
                        void* user);

// How a driven transfer ended: finished with libcurl's result, or cut short
// for `abortCause`.
struct Driven {
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string abortCause;
};

// Runs `e` on `m` until it finishes, the stop token fires (it wakes the
// wait at once) or `overdue` names a cause; `overdue` is asked after every
// wake with the time, and gives "" while the transfer may go on. Each wait
// lasts until `waitUntil` (at most `slice`). The handle is added to and
// left on `m`: the caller removes it.
Driven Drive(CURLM* m, CURL* e, const common::Ctx& ctx,
             const std::function<std::string(common::SteadyClock::time_point now)>& overdue,
             const std::function<common::SteadyClock::time_point()>& waitUntil, std::chrono::milliseconds slice);

}  // namespace api
