// Serving the console's files: which request paths may name a file, content types, the
// negotiation helpers, the answers of a site over a small folder on disk, and the tree the
// build compiled in.
#include "web/static_site.hpp"
#include "web/embedded_table.hpp"
#include "web/paths.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

namespace korvane::web {
namespace {

namespace fs = std::filesystem;

TEST(WebPaths, SafeRelativePathRefusesEscapesHiddenFilesAndFolders) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // SafeRelativePath strips the leading slash and merges repeated slashes, but gives nullopt when
  // any segment is "." or "..", starts with a dot, or when nothing is left. The same happens for a
  // backslash-separated climb and for an embedded NUL, which needs the explicit length 9 so the
  // string is not cut at it.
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
  // The extension is matched case-insensitively ("lib.MJS") and taken from the last dot of the
  // last segment, so "lib.js.map" is JSON. An unknown or missing extension yields an empty string,
  // which the embedded-tree test uses to mean "not served".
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
  // Coding names compare case-insensitively and q=0 refuses. "*" accepts gzip unless gzip itself
  // is listed with q=0.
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

  // A weak "W/" prefix is ignored and a comma list matches if any tag does. "*" matches only when
  // the resource has a tag; an empty tag means there is none.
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

// Builds a small tree on disk with a served page pair, a script, a hidden file, an extensionless
// file and a symlink pointing out of the web folder, then serves web/ through a disk source.
class DiskSite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrently running test binaries from sharing a
    // tree.
    root_ = fs::temp_directory_path() / ("korvane-web-unit-" + std::to_string(getpid()));
    fs::create_directories(root_ / "web" / "public" / "assets");
    fs::create_directories(root_ / "web" / "src" / "js");
    Write("web/public/index.html", "<div id=\"app\"></div>");
    Write("web/public/login.html", "<form></form>");
    Write("web/src/js/app.js", "export {};");
    Write("web/src/js/.secret.js", "hidden");
    Write("web/src/js/notes", "no extension");
    Write("outside.js", "outside");
    // The link sits inside web/src/js but targets outside.js at the tree root, outside the site's
    // folder; Tree must refuse to follow it.
    fs::create_symlink(root_ / "outside.js", root_ / "web" / "src" / "js" / "link.js");
    site_ = std::make_unique<StaticSite>(DiskSource(root_ / "web"));
  }
  // Removes the whole temporary tree, symlink included, so each test starts from a fresh SetUp.
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the site reads it.
    std::ofstream(root_ / rel) << text;
  }

  // The request path goes in the "filepath" route parameter, the way a router would pass it. Gzip
  // is accepted by default so the test can show that disk files are still sent uncompressed.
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
    // Tree looks the route path up under the given folder of the site, so "/js/app.js" is served
    // from web/src/js/app.js.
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
  // Page serves the named file whatever the route path, so the path is left empty. Pages get
  // no-store caching, while Index below sends no Cache-Control.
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
  // An override path selects disk mode even when the folder does not exist; opening a file then
  // simply fails.
  auto forced = SelectSource("/nonexistent/korvane-web");
  EXPECT_EQ(forced->Mode(), "disk");
  EXPECT_EQ(forced->Origin(), "/nonexistent/korvane-web");
  EXPECT_FALSE(forced->Open("public/index.html").has_value());
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Window bits 15+16 make zlib expect a gzip header and trailer. The loop drains output 16 KiB at a
// time until inflate stops returning Z_OK, and only Z_STREAM_END counts as a whole, valid stream;
// truncated or corrupt input ends with another code and fails the check.
std::string Gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// The build compiles web/ of the source tree in: every served file exactly, text files with a
// gzip copy that inflates to the same bytes, nothing hidden and nothing of a type not served.
TEST(EmbeddedTree, HoldsTheSourceTreesFilesExactly) {
  // The test runner must export KORVANE_SOURCE_DIR pointing at the source checkout; without it the
  // test stops here.
  const char* source_dir = std::getenv("KORVANE_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  const fs::path web = fs::path(source_dir) / "web";
  ASSERT_TRUE(fs::exists(web / "public" / "index.html"));

  std::set<std::string> expected;
  // The expected set applies the server's own filters: regular files only, a path SafeRelativePath
  // accepts, and a non-empty content type. Missing top folders are skipped.
  for (const auto& top : {"public", "src", "vendor"}) {
    if (!fs::exists(web / top)) continue;
    for (const auto& f : fs::recursive_directory_iterator(web / top)) {
      // generic_string gives forward slashes, so names compare equal to the embedded table's keys
      // on any platform.
      const std::string rel = fs::relative(f.path(), web).generic_string();
      if (f.is_regular_file() && SafeRelativePath(rel) && !ContentTypeFor(rel).empty()) {
        expected.insert(rel);
      }
    }
  }
  std::set<std::string> embedded, etags;
  auto source = EmbeddedSource();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->Mode(), "embedded");
  for (const auto& e : detail::EmbeddedFiles()) {
    SCOPED_TRACE(std::string(e.path));
    embedded.emplace(e.path);
    auto file = source->Open(e.path);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->data, ReadFile(web / e.path));
    if (!file->gzip.empty()) {
      EXPECT_EQ(Gunzip(file->gzip), file->data);
      // A gzip copy may exist only for a compressible type.
      EXPECT_TRUE(Compressible(e.path));
    } else {
      // Text files of any size worth a request compress; binary formats are left as they are.
      EXPECT_FALSE(Compressible(e.path) && file->data.size() > 1024) << file->data.size();
    }
    // Entity tags must be distinct, except that empty files may share one.
    EXPECT_TRUE(etags.emplace(e.etag).second || ReadFile(web / e.path).empty());
  }
  // Set equality proves nothing was left out and nothing extra was compiled in.
  EXPECT_EQ(embedded, expected);
  EXPECT_FALSE(source->Open("public").has_value());  // folders are not files
}

TEST(EmbeddedTree, NegotiatesGzipAndAnswersRevalidationWith304) {
  StaticSite site(EmbeddedSource());
  auto get = [&](std::vector<std::pair<std::string, std::string>> headers) {
    http::Context c;
    c.req.method = "GET";
    c.req.headers = std::move(headers);
    site.Index(c);
    return c;
  };
  auto plain = get({});
  ASSERT_EQ(plain.res.status, 200);
  EXPECT_NE(plain.res.body.find("<html"), std::string::npos);
  EXPECT_EQ(plain.res.Header("Content-Encoding"), "");
  // Vary is sent even on the uncompressed answer, since the body depends on Accept-Encoding.
  EXPECT_EQ(plain.res.Header("Vary"), "Accept-Encoding");
  const std::string etag(plain.res.Header("ETag"));
  ASSERT_FALSE(etag.empty());

  auto gz = get({{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(gz.res.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(gz.res.body), plain.res.body);
  EXPECT_LT(gz.res.body.size(), plain.res.body.size());
  EXPECT_EQ(gz.res.Header("Content-Type"), "text/html; charset=utf-8");

  // Sending the tag back yields 304 with an empty body and the same ETag, while a different tag
  // gets the full 200.
  auto again = get({{"If-None-Match", etag}});
  EXPECT_EQ(again.res.status, 304);
  EXPECT_TRUE(again.res.body.empty());
  EXPECT_EQ(again.res.Header("ETag"), etag);
  EXPECT_EQ(get({{"If-None-Match", "\"stale\""}}).res.status, 200);
}

}  // namespace
}  // namespace korvane::web
