/*
 * Checks the HTML that NewLandingPage() produces, the built-in stylesheet and the paths the
 * handler answers. Page tests go through render(), which turns the result into a plain string to
 * compare in whole or in fragments. The handler test builds one page and sends it requests through
 * serve(), which records each answer. Creating a page can fail, so the result is tested with ok()
 * before it is dereferenced.
 */
#include "web/landpage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/landing_css.h"

namespace {

using web::LandingPageLinks;
using web::NewLandingPage;

// A failed creation is reported here and yields an empty string, so the calling test runs on to
// its own checks instead of dereferencing a result that holds no page.
std::string render(std::string css, std::string name, std::vector<LandingPageLinks> links, std::string version) {
  auto page = NewLandingPage(std::move(css), std::move(name), std::move(links), std::move(version));
  EXPECT_TRUE(page.ok()) << page.error().Text();
  return page.ok() ? page->Page() : std::string();
}

// Counts matches that don't overlap, because each search resumes after the previous match: "aa"
// occurs twice in "aaaa". The needle must not be empty, or the position would never advance and
// the loop would not end.
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(LandingPageTest, RendersTheWholeTemplate) {
  const std::string page = render("body{}", "tarvik", {{"/metrics", "Metrics"}}, "1.0.0");
  // The comparison is exact, including the newline before the doctype and the mix of tabs and
  // four-space indents, so any whitespace edit to the template has to be repeated here.
  EXPECT_EQ(page,
            "\n"
            "<!DOCTYPE html>\n"
            "<html>\n"
            "<head>\n"
            "\t<meta charset=\"UTF-8\">\n"
            "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
            "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
            "\t<title>tarvik</title>\n"
            "\t<style>body{}</style>\n"
            "</head>\n"
            "<body>\n"
            "\t<h1>\n"
            "\t\ttarvik\n"
            "\t</h1>\n"
            "\t<ul>\n"
            "\t\t<li>\n"
            "\t\t\t<a href=\"/metrics\">\n"
            "\t\t\t\tMetrics\n"
            "\t\t\t</a>\n"
            "\t\t</li>\n"
            "\t</ul>\n"
            "\t<p class=\"version\">\n"
            "\t\tVersion: 1.0.0\n"
            "\t</p>\n"
            "</body>\n"
            "</html>\n");
}

TEST(LandingPageTest, RepeatsTheItemBlockPerLinkInOrder) {
  struct Case {
    std::vector<LandingPageLinks> links;
    std::string list;
  };
  // With no links the list element stays and holds no items. The expected text runs from the
  // opening to the closing list tag, so a stray line between two items, or a swapped order, makes
  // the search fail.
  const Case cases[] = {
      {{}, "\t<ul>\n\t</ul>\n"},
      {{{"/a", "A"}, {"/b", "B"}},
       "\t<ul>\n"
       "\t\t<li>\n\t\t\t<a href=\"/a\">\n\t\t\t\tA\n\t\t\t</a>\n\t\t</li>\n"
       "\t\t<li>\n\t\t\t<a href=\"/b\">\n\t\t\t\tB\n\t\t\t</a>\n\t\t</li>\n"
       "\t</ul>\n"},
  };
  for (const auto& c : cases) {
    const std::string page = render("x", "n", c.links, "v");
    EXPECT_NE(page.find(c.list), std::string::npos) << c.links.size() << " links:\n" << page;
    EXPECT_EQ(count(page, "<li>"), c.links.size());
  }
}

TEST(LandingPageTest, InsertsValuesUnescaped) {
  const std::string name = "<b>A&B</b> \"q\"";
  const std::string address = "/m?x=1&y=\"2\"><script>";
  const std::string version = "1.0.0-<rc>&'1'";
  const std::string page = render("a>b{content:\"&\"}", name, {{address, "<i>Metrics</i>"}}, version);
  EXPECT_NE(page.find("\t<title>" + name + "</title>\n"), std::string::npos);
  EXPECT_NE(page.find("\t<h1>\n\t\t" + name + "\n\t</h1>\n"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"" + address + "\">\n\t\t\t\t<i>Metrics</i>\n"), std::string::npos);
  EXPECT_NE(page.find("\t\tVersion: " + version + "\n"), std::string::npos);
  EXPECT_NE(page.find("\t<style>a>b{content:\"&\"}</style>\n"), std::string::npos);
  EXPECT_EQ(page.find("&amp;"), std::string::npos);
  EXPECT_EQ(page.find("&lt;"), std::string::npos);
}

TEST(LandingPageTest, EmptyStylesheetSelectsTheDefault) {
  const std::string page = render("", "tarvik", {{"/metrics", "Metrics"}}, "1.0.0");
  const std::string css(web::DefaultLandingCSS());
  EXPECT_NE(page.find("\t<style>" + css + "</style>\n"), std::string::npos);
}

TEST(DefaultLandingCSSTest, SizeSectionsAndKeyRules) {
  const std::string css(web::DefaultLandingCSS());
  // size() counts bytes, so each Chinese character in the section comments adds more than one to
  // this figure. Any edit to the stylesheet that changes its length has to update it.
  EXPECT_EQ(css.size(), 6254u);
  // This has to be fatal, since front() on an empty string is undefined.
  ASSERT_FALSE(css.empty());
  EXPECT_EQ(css.front(), '\n');
  // Two versions of the same rules, each with every section comment.
  for (const char* section :
       {"基础设置", "标题样式", "列表样式", "链接样式", "段落样式", "按钮样式", "响应式优化", "动画效果"}) {
    EXPECT_EQ(count(css, std::string("/* ") + section + " */"), 2u) << section;
  }
  // A count of two means one use in each version, so these strings must be specific enough not to
  // match elsewhere. The newline and indent before backdrop-filter keep it from also matching
  // inside a prefixed property such as -webkit-backdrop-filter.
  for (const char* rule : {"linear-gradient(45deg, #6e7dff, #00b5e2)",
                           "font-family: Arial, sans-serif;",
                           "font-size: 18px;",
                           "line-height: 1.8;",
                           "font-size: 4.5em;",
                           "font-size: 2.8em;",
                           "rgba(255, 255, 255, 0.15)",
                           "max-width: 600px;",
                           "border-radius: 20px;",
                           "padding: 25px;",
                           "\n    backdrop-filter: blur(10px);",
                           "translateY(-5px) scale(1.05)",
                           "border-radius: 12px;",
                           "scale(1.1)",
                           "max-width: 800px;",
                           "margin-top: 50px;",
                           "@media (max-width: 768px)",
                           "font-size: 3.5em;",
                           "width: 90%;",
                           "font-size: 1.4em;",
                           "button {"}) {
    EXPECT_EQ(count(css, rule), 2u) << rule;
  }
  // The first version fades in once; the second moves continuously.
  EXPECT_EQ(count(css, "fadeIn 1s"), 2u);  // h1 and h2 of the first version
  // Only presence is required here, because an animation may be used by more than one rule.
  for (const char* anim : {"gradientSwap 8s", "bob 3s", "float 5s", "pulse 3s", "pulse 4s"}) {
    EXPECT_GE(count(css, anim), 1u) << anim;
  }
  // Starting at 2 passes over a heading at offset 1, straight after the leading newline, so the
  // match found is the one that opens the second version.
  const auto second = css.find("/* 基础设置 */", 2);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(css.find("fadeIn", second), std::string::npos);
  // A missing name would give npos, which also compares greater; the loop above is what reports an
  // absent gradientSwap.
  EXPECT_GT(css.find("gradientSwap"), second) << "continuous animations belong to the second version only";
}

struct Served {
  int calls = 0;
  http::Response res;
};

// The callback fills a local object that is returned once ServeHTTP comes back, so the answer has
// to arrive during the call. Counting the calls lets the test tell no answer, or a repeated one,
// from a single response.
Served serve(const web::LandingPageHandler& h, boost::beast::http::verb method, const std::string& target) {
  http::Request req{method, target, 11};
  Served out;
  h.ServeHTTP(req, [&](http::Response&& res) {
    ++out.calls;
    out.res = std::move(res);
  });
  return out;
}

TEST(LandingPageHandlerTest, AnswersOnlyTheRootPath) {
  using boost::beast::http::verb;
  auto handler = NewLandingPage("", "tarvik", {{"/metrics", "Metrics"}}, "1.0.0");
  ASSERT_TRUE(handler.ok());
  struct Case {
    verb method;
    std::string target;
    bool page;
  };
  // The method doesn't affect the outcome and the query string is left out of the path match, so
  // "/?x=1&y=2" still gets the page. The match is exact otherwise: "//" is refused, and so is
  // "/metrics", although the page links to it.
  const Case cases[] = {
      {verb::get, "/", true},
      {verb::post, "/", true},
      {verb::delete_, "/", true},
      {verb::get, "/?x=1&y=2", true},
      {verb::get, "/index.html", false},
      {verb::get, "/metrics/", false},
      {verb::get, "/metrics", false},
      {verb::post, "/nothing/here", false},
      {verb::get, "//", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(boost::beast::http::to_string(c.method)) + " " + c.target);
    const Served got = serve(*handler, c.method, c.target);
    // Without exactly one call the response fields below would be defaults or leftovers, so the
    // test stops here.
    ASSERT_EQ(got.calls, 1);
    if (c.page) {
      EXPECT_EQ(got.res.result(), http::Status::ok);
      EXPECT_EQ(got.res[http::Field::content_type], "text/html; charset=UTF-8");
      EXPECT_EQ(got.res.body(), handler->Page());
    } else {
      EXPECT_EQ(got.res.result(), http::Status::not_found);
      EXPECT_EQ(got.res[http::Field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(got.res["X-Content-Type-Options"], "nosniff");
      EXPECT_EQ(got.res.body(), "404 page not found\n");
    }
  }
}

}  // namespace
