// The console's files and the download folder as a browser and a download client see them:
// the real server binary on loopback, curl as the client. One server runs with the files
// compiled in (and no ./web or ./download beside it), one in disk mode (KORVANE_WEB_DIR) with a
// download folder.
#include "config/config.hpp"
#include "support/process.hpp"
#include "support/server_binary.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <sys/stat.h>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parent folders are created first, and binary mode keeps bytes such as '\0' unchanged. The
// temporary stream closes at the end of the statement, so the file is complete before the next
// request reads it.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Reply {
  int status = 0;
  // A header that repeats keeps only its last value, so multi-valued headers cannot be checked
  // through this map.
  std::map<std::string, std::string> headers;  // names in lower case, last value wins
  std::string body;

  // Returns "" for an absent header, so tests compare against "" to mean "not sent". The name must
  // be given in lower case to match the stored keys.
  std::string H(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    // dir_ holds curl's scratch files and test fixtures; its "run" subfolder is the server's
    // working directory (see Start), so run/download sits beside the server while files directly
    // in dir_ lie outside it.
    dir_ = fs::temp_directory_path() / ("korvane-web-e2e-" + tdb_->Name());
    fs::create_directories(dir_ / "run");
  }

  // `extra` adds environment variables for the server, for example KORVANE_WEB_DIR for disk mode.
  void Start(std::map<std::string, std::string> extra = {}) {
    port_ = FreePort();
    ServerBinaryEnv env{port_, "e2e-" + config::GenerateStrongPassword(),
                        config::GenerateStrongPassword(), config::GenerateStrongPassword(),
                        std::move(extra)};
    env.workdir = (dir_ / "run").string();
    server_ = StartServerBinary(*tdb_, env);
    // This ASSERT returns only from Start, but it still marks the test as failed when launching
    // the server recorded a failure.
    ASSERT_FALSE(HasFailure());
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      // A timeout becomes -1, so a server that fails to exit within 15s, or exits nonzero after
      // SIGTERM, fails the test and prints its stderr.
      EXPECT_EQ(server_->Wait(15s).value_or(-1), 0) << server_->Stderr();
    }
    // dir_ stays empty when SetUp stopped before setting it, and nothing is removed in that case.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // One GET with curl; `args` go before the URL. The path is sent as written (--path-as-is).
  Reply Get(const std::string& path, std::vector<std::string> args = {}) {
    const fs::path head = dir_ / "head.txt", body = dir_ / "body.bin";
    // curl leaves the output file alone when an answer has no body.
    fs::remove(head);
    fs::remove(body);
    // -sS hides progress but still reports curl errors, -D writes the response headers to one
    // file, and -o writes the body to another. Both files are reused by every call.
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "15", "--path-as-is", "-D",
                                  head.string(),   "-o",  body.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    Process curl(argv);
    // Without --fail, curl exits 0 on 4xx and 5xx answers too. A nonzero exit therefore means a
    // transport problem, not an HTTP status.
    EXPECT_EQ(curl.Wait(20s), std::optional<int>(0)) << curl.Stderr();
    Reply r;
    std::istringstream lines(ReadFile(head));
    // The header dump can hold more than one response block. Each status line resets the map, so
    // only the last response's headers remain.
    for (std::string line; std::getline(lines, line);) {
      // HTTP header lines end in CRLF, and getline strips only the LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::smatch m;
      // Only HTTP/1.1 status lines are recognised. On any other version, status stays 0.
      if (std::regex_match(line, m, std::regex(R"(HTTP/1\.1 (\d{3}).*)"))) {
        r.status = std::stoi(m[1]);
        r.headers.clear();
      } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
    }
    // When no body was written, ReadFile gets an unopened stream and returns an empty string.
    r.body = ReadFile(body);
    return r;
  }

  // Returns the scratch root dir_ itself, not its "run" subfolder.
  const fs::path& run() const { return dir_; }

  std::unique_ptr<TestDatabase> tdb_;
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

// The exact Content-Security-Policy expected on HTML pages served from the embedded files.
const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; "
    "form-action 'self'";

fs::path SourceWeb() { return fs::path(std::getenv("KORVANE_SOURCE_DIR")) / "web"; }

// No ./web and no ./download beside the server: the compiled-in files answer everything.
TEST_F(WebServer, EmbeddedFilesServedFromMemoryWithGzipAndRevalidation) {
  // The embedded test compares answers against the source tree, so that tree must be present.
  ASSERT_TRUE(fs::exists(SourceWeb() / "public" / "index.html"));
  Start();
  // The server reports its serving mode in a JSON log line on stdout.
  ASSERT_TRUE(server_->Stdout().find("\"mode\":\"embedded\"") != std::string::npos)
      << server_->Stdout();

  const std::string index = ReadFile(SourceWeb() / "public" / "index.html");
  // "/users/list" matches no file, yet it gets the same index page as "/".
  for (const std::string path : {"/", "/index.html", "/users/list"}) {
    SCOPED_TRACE(path);
    Reply r = Get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, index);
    EXPECT_EQ(r.H("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.H("content-security-policy"), kPolicy);
    EXPECT_EQ(r.H("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.H("referrer-policy"), "same-origin");
  }

  // Scripts: the gzip copy for a client that accepts it, the same bytes once inflated (curl
  // --compressed), plain bytes otherwise; the entity tag revalidates with 304.
  const std::string app = ReadFile(SourceWeb() / "src" / "js" / "app.js");
  // --compressed makes curl send Accept-Encoding and inflate the answer. That is why gz.body can
  // be compared to the source text.
  Reply gz = Get("/src/js/app.js", {"--compressed"});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.H("content-encoding"), "gzip");
  EXPECT_EQ(gz.H("vary"), "Accept-Encoding");
  EXPECT_EQ(gz.H("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(gz.H("x-content-type-options"), "nosniff");
  EXPECT_EQ(gz.H("cache-control"), "");  // embedded files carry no cache rule
  EXPECT_EQ(gz.body, app);
  // Content-Length counts the gzip bytes on the wire, so it must be smaller than the source file.
  EXPECT_LT(std::stoul(gz.H("content-length")), app.size());
  Reply plain = Get("/src/js/app.js");
  EXPECT_EQ(plain.H("content-encoding"), "");
  EXPECT_EQ(plain.body, app);
  ASSERT_FALSE(plain.H("etag").empty());
  // The tag from the uncompressed reply is echoed back and must give 304 with an empty body.
  Reply again = Get("/src/js/app.js", {"-H", "If-None-Match: " + plain.H("etag")});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());

  struct Case {
    std::string path;
    int status;
    fs::path file;  // expected body, relative to web/; empty: none compared
    std::string type;
  };
  // Each traversal variant (plain "..", percent-encoded dots, encoded slashes) must stay inside
  // the tree and give 404. The type of htm.module.js is left unchecked.
  const Case cases[] = {
      {"/favicon.ico", 200, "public/favicon.ico", "image/x-icon"},
      {"/assets/logo.png", 200, "public/assets/logo.png", "image/png"},
      {"/public/i18n/en-US.json", 200, "public/i18n/en-US.json", "application/json; charset=utf-8"},
      {"/vendor/htm/htm.module.js", 200, "vendor/htm/htm.module.js", ""},
      {"/src/css/layout.css", 200, "src/css/layout.css", "text/css; charset=utf-8"},
      {"/vendor/VERSIONS", 404, "", ""},  // a type that is not served
      {"/vendor/htm/LICENSE", 404, "", ""},
      {"/src/js/nothing.js", 404, "", ""},
      {"/src/js", 404, "", ""},
      {"/src/../../../etc/passwd", 404, "", ""},
      {"/src/%2e%2e/%2e%2e/etc/passwd", 404, "", ""},
      {"/public/..%2f..%2fREADME.md", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Get(c.path);
    EXPECT_EQ(r.status, c.status);
    if (!c.file.empty()) {
      EXPECT_EQ(r.body, ReadFile(SourceWeb() / c.file));
    }
    if (!c.type.empty()) {
      EXPECT_EQ(r.H("content-type"), c.type);
    }
  }

  // The API keeps its own 404, and the download area reports its missing folder.
  Reply api = Get("/api/v1/nothing");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, R"({"error":"not found"})");
  // The embedded run has no run/download folder, so the download area itself answers with this
  // error.
  Reply dl = Get("/download/setup.exe");
  EXPECT_EQ(dl.status, 404);
  EXPECT_EQ(dl.body, R"({"error":"download directory not found"})");
}

TEST_F(WebServer, DiskModeReadsTheFolderLiveAndServesDownloads) {
  const fs::path site = run() / "site";
  WriteFile(site / "public/index.html", "<p>disk index</p>");
  WriteFile(site / "public/login.html", "<p>login</p>");
  WriteFile(site / "public/portal.html", "<p>portal</p>");
  WriteFile(site / "public/bind.html", "<p>bind</p>");
  // The spaces make the file compressible, so the missing Content-Encoding checked below reflects
  // disk mode rather than a file too small to compress.
  WriteFile(site / "src/js/a.js", "export const a = 1;\n" + std::string(4000, ' '));
  WriteFile(site / "vendor/x/y.js", "export const y = 2;");

  const fs::path dl = run() / "run" / "download";
  WriteFile(dl / "index.html", "<p>downloads</p>");
  WriteFile(dl / "tools/index.html", "<p>tools</p>");
  WriteFile(dl / "App.APK", "apk bytes");
  WriteFile(dl / "readme", "no extension");
  // A name containing ".." is refused even though it points at a real file inside the folder.
  WriteFile(dl / "a..b.zip", "zip");
  WriteFile(dl / "guide.md", "# Guide");
  WriteFile(dl / "my setup.exe", "exe");
  fs::create_directories(dl / "empty");
  WriteFile(run() / "secret.txt", "outside");
  // The link sits inside the download folder but points at run()/secret.txt outside it, and it
  // must be refused.
  fs::create_symlink(run() / "secret.txt", dl / "link.txt");
  // Large enough to go out in many pieces.
  std::string big(3 << 20, '\0');
  // A varying pattern means a range taken at the wrong offset cannot match. For example, i = 1
  // gives 7919 >> 5 = 247.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  WriteFile(dl / "setup.exe", big);

  Start({{"KORVANE_WEB_DIR", site.string()}});
  ASSERT_TRUE(server_->Stdout().find("\"mode\":\"disk\"") != std::string::npos);

  struct Page {
    std::string path, body;
    bool no_store;
  };
  // Login, portal and TOTP-binding pages carry no-store, with or without ".html" or a "/public"
  // prefix. The index page and vendor scripts carry no cache rule.
  const Page pages[] = {
      {"/", "<p>disk index</p>", false},
      {"/users/list", "<p>disk index</p>", false},
      {"/login", "<p>login</p>", true},
      {"/login.html", "<p>login</p>", true},
      {"/portal", "<p>portal</p>", true},
      {"/portal.html", "<p>portal</p>", true},
      {"/totp/bind", "<p>bind</p>", true},
      {"/public/login.html", "<p>login</p>", true},
      {"/vendor/x/y.js", "export const y = 2;", false},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.path);
    Reply r = Get(p.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, p.body);
    EXPECT_EQ(r.H("cache-control"), p.no_store ? "no-store" : "");
    EXPECT_EQ(r.H("x-content-type-options"), "nosniff");
  }
  // Disk files: no gzip copy, no entity tag, never cached under /src/.
  Reply js = Get("/src/js/a.js", {"--compressed"});
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.H("content-encoding"), "");
  EXPECT_EQ(js.H("etag"), "");
  EXPECT_EQ(js.H("cache-control"), "no-store");
  EXPECT_EQ(js.H("content-security-policy"), "");
  // The portal's API shares the /portal prefix with the page.
  Reply api = Get("/portal/me");
  EXPECT_EQ(api.status, 401);
  EXPECT_NE(api.H("content-type").find("application/json"), std::string::npos);

  // An edit shows at once; a missing index page is a plain 500.
  WriteFile(site / "public/login.html", "<p>login v2</p>");
  EXPECT_EQ(Get("/login").body, "<p>login v2</p>");
  fs::remove(site / "public/index.html");
  Reply gone = Get("/");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "load index failed");

  struct Download {
    std::string path;
    int status;
    std::string body;         // the JSON error or the file's text
    std::string type;         // "" when not compared
    std::string disposition;  // "" when none expected
  };
  // `disposition` is always compared, where "" means the header must be absent. `type` is compared
  // only when set. A name with a space gets an underscore in the plain filename and
  // percent-encoding in filename*. A folder with or without a trailing slash serves its
  // index.html.
  const Download downloads[] = {
      {"/download", 200, "<p>downloads</p>", "text/html; charset=utf-8", ""},
      {"/download/", 200, "<p>downloads</p>", "text/html; charset=utf-8", ""},
      {"/download/tools/", 200, "<p>tools</p>", "text/html; charset=utf-8", ""},
      {"/download/tools", 200, "<p>tools</p>", "text/html; charset=utf-8", ""},
      {"/download/App.APK", 200, "apk bytes", "application/vnd.android.package-archive",
       "attachment; filename=App.APK"},
      {"/download/guide.md", 200, "# Guide", "text/markdown; charset=utf-8", ""},
      {"/download/my%20setup.exe", 200, "exe", "application/octet-stream",
       "attachment; filename=\"my_setup.exe\"; filename*=UTF-8''my%20setup.exe"},
      {"/download/../config/server.yaml", 403, R"({"error":"invalid file path"})", "", ""},
      {"/download/a..b.zip", 403, R"({"error":"invalid file path"})", "", ""},
      {"/download/%2e%2e/secret.txt", 403, R"({"error":"invalid file path"})", "", ""},
      {"/download/link.txt", 403, R"({"error":"invalid file path"})", "", ""},
      {"/download/readme", 403, R"({"error":"file type not allowed"})", "", ""},
      {"/download/missing.zip", 404, R"({"error":"file not found"})", "", ""},
      {"/download/empty/", 404, R"({"error":"index.html not found in directory"})", "", ""},
  };
  for (const auto& d : downloads) {
    SCOPED_TRACE(d.path);
    Reply r = Get(d.path);
    EXPECT_EQ(r.status, d.status);
    EXPECT_EQ(r.body, d.body);
    if (!d.type.empty()) {
      EXPECT_EQ(r.H("content-type"), d.type);
    }
    EXPECT_EQ(r.H("content-disposition"), d.disposition);
  }
  // Naming index.html directly redirects to the folder URL and keeps the query string.
  Reply moved = Get("/download/tools/index.html?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.H("location"), "/download/tools/?x=1");

  // The large file whole, in ranges, and under the date conditions.
  Reply whole = Get("/download/setup.exe");
  EXPECT_EQ(whole.status, 200);
  // EXPECT_TRUE on == prints only the size on mismatch, instead of dumping megabytes of bytes.
  EXPECT_TRUE(whole.body == big) << whole.body.size();
  EXPECT_EQ(whole.H("accept-ranges"), "bytes");
  const std::string modified = whole.H("last-modified");
  // Last-Modified must use the fixed GMT date form, for example "Sun, 06 Nov 1994 08:49:37 GMT".
  // The same value is reused below for If-Range and If-Modified-Since.
  EXPECT_TRUE(
      std::regex_match(modified, std::regex(R"(\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT)")))
      << modified;
  struct Range {
    std::vector<std::string> args;
    int status;
    size_t first, length;
    std::string content_range;
  };
  // Here total is "3145728".
  const std::string total = std::to_string(big.size());
  const Range ranges[] = {
      {{"-r", "10-19"}, 206, 10, 10, "bytes 10-19/" + total},
      {{"-H", "Range: bytes=-5"},
       206,
       big.size() - 5,
       5,
       "bytes " + std::to_string(big.size() - 5) + "-" + std::to_string(big.size() - 1) + "/" +
           total},
      {{"-r", "3000000-"},
       206,
       3000000,
       big.size() - 3000000,
       "bytes 3000000-" + std::to_string(big.size() - 1) + "/" + total},
      {{"-H", "Range: bytes=" + total + "-"}, 416, 0, 0, "bytes */" + total},
      {{"-r", "0-1,5-6"}, 200, 0, big.size(), ""},  // several ranges: the whole file
      {{"-r", "10-19", "-H", "If-Range: " + modified}, 206, 10, 10, "bytes 10-19/" + total},
      {{"-r", "10-19", "-H", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"}, 200, 0, big.size(), ""},
  };
  for (const auto& rg : ranges) {
    // The last argument (the range text or the header line) labels each case.
    SCOPED_TRACE(rg.args.back());
    Reply r = Get("/download/setup.exe", rg.args);
    EXPECT_EQ(r.status, rg.status);
    EXPECT_EQ(r.H("content-range"), rg.content_range);
    // The body of a 416 answer is not compared.
    if (rg.status != 416) {
      EXPECT_TRUE(r.body == big.substr(rg.first, rg.length)) << r.body.size();
    }
  }
  // A date equal to Last-Modified counts as unmodified and gives 304. An earlier date gives 200.
  // If-Unmodified-Since with an earlier date gives 412.
  EXPECT_EQ(Get("/download/setup.exe", {"-H", "If-Modified-Since: " + modified}).status, 304);
  EXPECT_EQ(
      Get("/download/setup.exe", {"-H", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}).status,
      200);
  EXPECT_EQ(Get("/download/setup.exe", {"-H", "If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT"})
                .status,
            412);
}

}  // namespace
}  // namespace korvane::testing
