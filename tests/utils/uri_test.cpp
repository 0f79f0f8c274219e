/*
 * Checks which texts ValidateURI accepts as http or https request URIs and the exact error for the
 * others. The errors come in two kinds: a text that cannot be parsed is quoted with the reason,
 * while one that parses but has another scheme, or none, is answered with the scheme alone.
 */
#include "utils/uri.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  std::string text;
  std::string error;  // empty when the text is accepted
};

TEST(ValidateURI, AcceptsHttpAndHttpsRequestURIs) {
  const std::string ok[] = {
      "http://localhost:9063/metrics",
      "https://example.com",
      "HTTP://EXAMPLE.COM/",
      "HtTpS://user:pw@host:443/a/b?x=1&y=%20#frag",
      "http://[::1]:8080/x",
      "http://127.0.0.1/",
      "http://h\xc3\xa9te.example/",
      "http:opaque",
      "http://",
      "https://host:/path",
  };
  for (const auto& text : ok) {
    auto st = utils::ValidateURI(text);
    // EXPECT lets the loop go on, so one run shows every text that is wrongly refused.
    EXPECT_TRUE(st.ok()) << text << ": " << st.error().Text();
  }
}

TEST(ValidateURI, RejectsWithReason) {
  // "/metrics" parses as an absolute path with an empty scheme, so its message ends after the
  // colon. In "localhost:9063" the part before the colon is read as the scheme. The scheme is
  // reported in lower case, so FTP gives "ftp". A newline in the text appears as \x0a in the
  // message.
  const Case cases[] = {
      {"", "invalid URI format: cannot parse \"\" as a request URI: empty text"},
      {"example.com/metrics",
       "invalid URI format: cannot parse \"example.com/metrics\" as a request URI: neither an absolute URI nor an "
       "absolute path"},
      {"1http://x",
       "invalid URI format: cannot parse \"1http://x\" as a request URI: neither an absolute URI nor an "
       "absolute path"},
      {":8080", "invalid URI format: cannot parse \":8080\" as a request URI: missing scheme"},
      {"http://exa mple.com/",
       "invalid URI format: cannot parse \"http://exa mple.com/\" as a request URI: invalid character \" \" in host "
       "name"},
      {"http://host:80a/",
       "invalid URI format: cannot parse \"http://host:80a/\" as a request URI: invalid port "
       "\":80a\" after host"},
      {"http://[::1/x", "invalid URI format: cannot parse \"http://[::1/x\" as a request URI: missing \"]\" in host"},
      {"http://[::1]x/",
       "invalid URI format: cannot parse \"http://[::1]x/\" as a request URI: unexpected \"x\" after "
       "host"},
      {"http://host/%zz",
       "invalid URI format: cannot parse \"http://host/%zz\" as a request URI: invalid escape "
       "\"%zz\""},
      {"http://host/a%2",
       "invalid URI format: cannot parse \"http://host/a%2\" as a request URI: invalid escape "
       "\"%2\""},
      {"http://us er@host/",
       "invalid URI format: cannot parse \"http://us er@host/\" as a request URI: invalid "
       "character \" \" in user information"},
      {"http://host/\n",
       "invalid URI format: cannot parse \"http://host/\\x0a\" as a request URI: control "
       "character"},
      {"/metrics", "unsupported scheme: "},
      {"//host/metrics", "unsupported scheme: "},
      {"ftp://example.com/", "unsupported scheme: ftp"},
      {"FTP://example.com/", "unsupported scheme: ftp"},
      {"localhost:9063", "unsupported scheme: localhost"},
      {"httpx://h/", "unsupported scheme: httpx"},
  };
  for (const auto& c : cases) {
    auto st = utils::ValidateURI(c.text);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().Text(), c.error) << c.text;
  }
}

}  // namespace
