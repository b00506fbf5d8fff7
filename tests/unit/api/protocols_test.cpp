#include "api/transfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Case {
  std::string url;
  CURLcode want;
};

// Only HTTP and HTTPS get as far as a connection attempt (to a closed
// loopback port); every other scheme is refused before any I/O.
TEST(LimitToHTTP, RefusesEveryOtherScheme) {
  const Case cases[] = {
      {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
      {"dict://127.0.0.1:1/x", CURLE_UNSUPPORTED_PROTOCOL},
      {"gopher://127.0.0.1:1/x", CURLE_UNSUPPORTED_PROTOCOL},
      {"ftp://127.0.0.1:1/x", CURLE_UNSUPPORTED_PROTOCOL},
      {"http://127.0.0.1:1/", CURLE_COULDNT_CONNECT},
      {"https://127.0.0.1:1/", CURLE_COULDNT_CONNECT},
  };
  for (const auto& c : cases) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), curl_easy_cleanup);
    ASSERT_TRUE(e);
    ASSERT_EQ(api::LimitToHTTP(e.get()), CURLE_OK);
    curl_easy_setopt(e.get(), CURLOPT_URL, c.url.c_str());
    curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
    auto sink = +[](char*, size_t size, size_t n, void*) { return size * n; };
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, sink);
    EXPECT_EQ(curl_easy_perform(e.get()), c.want) << c.url;
  }
}

}  // namespace
