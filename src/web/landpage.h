// The landing page at "/": rendered once at set-up, then served from memory.
// The same handler answers every path no other route takes, with 404.
#pragma once

#include <string>
#include <vector>

#include "http/types.h"
#include "utils/result.h"

namespace web {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

// The values the page template reads.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}

  // Path exactly "/" (any method, any query): 200 with the page; otherwise 404.
  void ServeHTTP(const http::Request& req, http::Reply reply) const;

  const std::string& Page() const { return landingPage; }

 private:
  std::string landingPage;
};

// Fills the page template; values go in unescaped. An empty css selects the
// default stylesheet.
utils::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name, std::vector<LandingPageLinks> links,
                                                 std::string version);

}  // namespace web
