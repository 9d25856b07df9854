// Serving the console's files: which request paths may name a file, content types, the
// negotiation helpers, and the answers of a site over a small folder on disk.
#include "web/static_site.hpp"
#include "web/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace korvane::web {
namespace {

namespace fs = std::filesystem;

TEST(WebPaths, SafeRelativePathRefusesEscapesHiddenFilesAndFolders) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/js/app.js", "js/app.js"},
      {"js//pages///users.js", "js/pages/users.js"},
      {"/a..b.js", "a..b.js"},  // dots inside a name are not a parent step
      {"/../config/server.yaml", std::nullopt},
      {"/js/../../etc/passwd", std::nullopt},
      {"/js/..", std::nullopt},
      {"/./js/app.js", std::nullopt},
      {"/.env", std::nullopt},
      {"/js/.git/config", std::nullopt},
      {"/js\\..\\..\\x.js", std::nullopt},
      {std::string_view("/js/a\0.js", 9), std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeRelativePath(c.in), c.out) << c.in;
  }
}

TEST(WebPaths, ContentTypesByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"public/index.html", "text/html; charset=utf-8"},
      {"src/js/app.js", "application/javascript; charset=utf-8"},
      {"vendor/x/lib.MJS", "application/javascript; charset=utf-8"},
      {"src/css/layout.css", "text/css; charset=utf-8"},
      {"public/i18n/en-US.json", "application/json; charset=utf-8"},
      {"vendor/x/lib.js.map", "application/json; charset=utf-8"},
      {"vendor/x/LICENSE.txt", "text/plain; charset=utf-8"},
      {"public/assets/logo.png", "image/png"},
      {"public/assets/mark.svg", "image/svg+xml"},
      {"public/favicon.ico", "image/x-icon"},
      {"vendor/font/a.woff2", "font/woff2"},
      {"vendor/x/LICENSE", ""},
      {"public/server.yaml", ""},
      {"public.d/file", ""},  // the dot belongs to a folder, not to the name
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(ContentTypeFor(path), type) << path;
}

TEST(WebNegotiation, AcceptEncodingAndIfNoneMatch) {
  const std::pair<std::string_view, bool> encodings[] = {
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"gzip;q=0", false},
      {"deflate, br", false},
      {"*", true},
      {"*, gzip;q=0", false},
      {"", false},
  };
  for (const auto& [header, want] : encodings) EXPECT_EQ(AcceptsGzip(header), want) << header;

  const std::tuple<std::string_view, std::string_view, bool> tags[] = {
      {"\"abc\"", "\"abc\"", true},
      {"W/\"abc\"", "\"abc\"", true},
      {"\"x\", \"abc\"", "\"abc\"", true},
      {"*", "\"abc\"", true},
      {"\"abd\"", "\"abc\"", false},
      {"", "\"abc\"", false},
      {"*", "", false},
  };
  for (const auto& [header, etag, want] : tags) {
    EXPECT_EQ(EtagMatches(header, etag), want) << header << " vs " << etag;
  }
}

class DiskSite : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korvane-web-unit-" + std::to_string(getpid()));
    fs::create_directories(root_ / "web" / "public" / "assets");
    fs::create_directories(root_ / "web" / "src" / "js");
    Write("web/public/index.html", "<div id=\"app\"></div>");
    Write("web/public/login.html", "<form></form>");
    Write("web/src/js/app.js", "export {};");
    Write("web/src/js/.secret.js", "hidden");
    Write("web/src/js/notes", "no extension");
    Write("outside.js", "outside");
    fs::create_symlink(root_ / "outside.js", root_ / "web" / "src" / "js" / "link.js");
    site_ = std::make_unique<StaticSite>(DiskSource(root_ / "web"));
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel) << text;
  }

  http::Context Get(std::string filepath, std::string accept_encoding = "gzip") {
    http::Context c;
    c.req.method = "GET";
    c.req.headers = {{"Accept-Encoding", std::move(accept_encoding)}};
    c.params = {{"filepath", std::move(filepath)}};
    return c;
  }

  fs::path root_;
  std::unique_ptr<StaticSite> site_;
};

TEST_F(DiskSite, TreeServesFilesWithHeadersAndRefusesTheRest) {
  struct Case {
    std::string filepath;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/js/app.js", 200, "export {};"},
      {"/js/missing.js", 404, "not found"},
      {"/js", 404, "not found"},             // a folder
      {"/js/.secret.js", 404, "not found"},  // hidden
      {"/js/notes", 404, "not found"},       // no served type
      {"/js/link.js", 404, "not found"},     // a link out of the folder
      {"/../outside.js", 404, "not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.filepath);
    auto c = Get(tc.filepath);
    site_->Tree(c, "src");
    EXPECT_EQ(c.res.status, tc.status);
    EXPECT_EQ(c.res.body, tc.body);
  }
  auto c = Get("/js/app.js");
  site_->Tree(c, "src");
  EXPECT_EQ(c.res.Header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(c.res.Header("X-Content-Type-Options"), "nosniff");
  // Disk files have no gzip copy and no entity tag; scripts get no page policy.
  EXPECT_EQ(c.res.Header("Content-Encoding"), "");
  EXPECT_EQ(c.res.Header("ETag"), "");
  EXPECT_EQ(c.res.Header("Content-Security-Policy"), "");
}

TEST_F(DiskSite, PagesCarryThePagePoliciesAndIndexFailsAsText) {
  auto page = Get("");
  site_->Page(page, "public/login.html");
  EXPECT_EQ(page.res.status, 200);
  EXPECT_EQ(page.res.body, "<form></form>");
  EXPECT_EQ(page.res.Header("Cache-Control"), "no-store");
  EXPECT_EQ(page.res.Header("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(page.res.Header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(page.res.Header("X-Content-Type-Options"), "nosniff");

  auto missing = Get("");
  site_->Page(missing, "public/portal.html");
  EXPECT_EQ(missing.res.status, 404);

  auto index = Get("");
  site_->Index(index);
  EXPECT_EQ(index.res.status, 200);
  EXPECT_EQ(index.res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.res.Header("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(index.res.Header("Cache-Control"), "");

  fs::remove(root_ / "web" / "public" / "index.html");
  auto gone = Get("");
  site_->Index(gone);
  EXPECT_EQ(gone.res.status, 500);
  EXPECT_EQ(gone.res.body, "load index failed");
  EXPECT_EQ(gone.res.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(WebSource, OverrideForcesDiskMode) {
  auto forced = SelectSource("/nonexistent/korvane-web");
  EXPECT_EQ(forced->Mode(), "disk");
  EXPECT_EQ(forced->Origin(), "/nonexistent/korvane-web");
  EXPECT_FALSE(forced->Open("public/index.html").has_value());
}

}  // namespace
}  // namespace korvane::web
