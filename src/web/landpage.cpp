#include "web/landpage.h"

#include "web/landing_css.h"

namespace web {

namespace {

// The page template, filled in code: each element on its own line, tab
// indentation (four spaces on the viewport and icon lines), and the heading,
// link text and version on lines of their own. Nothing is escaped: the values
// come from the program's own settings and are meant to reach the page as is.
std::string renderLandingPage(const LandingPageConfig& c) {
  std::string out;
  out.reserve(c.CSS.size() + 1024);
  out += "\n<!DOCTYPE html>\n<html>\n<head>\n";
  out += "\t<meta charset=\"UTF-8\">\n";
  out += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  out += "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n";
  out += "\t<title>" + c.Name + "</title>\n";
  out += "\t<style>" + c.CSS + "</style>\n";
  out += "</head>\n<body>\n";
  out += "\t<h1>\n\t\t" + c.Name + "\n\t</h1>\n";
  out += "\t<ul>\n";
  for (const auto& link : c.Links) {
    out += "\t\t<li>\n";
    out += "\t\t\t<a href=\"" + link.Address + "\">\n";
    out += "\t\t\t\t" + link.Text + "\n";
    out += "\t\t\t</a>\n";
    out += "\t\t</li>\n";
  }
  out += "\t</ul>\n";
  out += "\t<p class=\"version\">\n\t\tVersion: " + c.Version + "\n\t</p>\n";
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace

void LandingPageHandler::ServeHTTP(const http::Request& req, http::Reply reply) const {
  if (http::PathOf(req) != "/") {
    reply(http::NotFound(req));
    return;
  }
  http::Response res{http::Status::ok, req.version()};
  res.set(http::Field::content_type, "text/html; charset=UTF-8");
  res.body() = landingPage;
  res.prepare_payload();
  reply(std::move(res));
}

utils::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name, std::vector<LandingPageLinks> links,
                                                 std::string version) {
  LandingPageConfig config{std::move(css), std::move(name), std::move(links), std::move(version)};
  if (config.CSS.empty()) config.CSS = std::string(DefaultLandingCSS());
  return LandingPageHandler(renderLandingPage(config));
}

}  // namespace web
