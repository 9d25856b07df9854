/*
 * Serves files from the download folder, limited to a fixed list of types, with conditional
 * requests and single byte ranges. ServeDownload cleans the path and checks that it stays under
 * the folder, both as text and after links are resolved. It falls back to index.html for folders,
 * sets headers and answers 412, 304, 416, 206 or 200. The open descriptor goes to the response as
 * a file body, so the bytes are streamed by the HTTP layer.
 */
#include "web/download_handler.hpp"

#include "web/paths.hpp"
#include "web/static_site.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::web {

namespace {

namespace fs = std::filesystem;

// Each allowed extension with its content type and whether it is sent as an attachment; any
// extension not listed is refused with 403.
constexpr std::array<std::pair<std::string_view, DownloadType>, 16> kDownloadTypes{{
    {"html", {"text/html; charset=utf-8", false}},
    {"js", {"application/javascript; charset=utf-8", false}},
    {"css", {"text/css; charset=utf-8", false}},
    {"json", {"application/json; charset=utf-8", false}},
    {"txt", {"text/plain; charset=utf-8", false}},
    {"md", {"text/markdown; charset=utf-8", false}},
    {"pdf", {"application/pdf", true}},
    {"zip", {"application/zip", true}},
    {"rar", {"application/x-rar-compressed", true}},
    {"7z", {"application/x-7z-compressed", true}},
    {"tar", {"application/x-tar", true}},
    {"gz", {"application/gzip", true}},
    {"exe", {"application/octet-stream", true}},
    {"apk", {"application/vnd.android.package-archive", true}},
    {"dmg", {"application/octet-stream", true}},
    {"msi", {"application/octet-stream", true}},
}};

void Refuse(http::Context& c, int status, std::string_view error) {
  c.res.Json(status, boost::json::object{{"error", error}});
}

// The fixed HTTP date form (weekday, day, month name, year, time, GMT), always in UTC.
std::string HttpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Only that same form is accepted, with nothing after GMT. Anything else gives nullopt, which
// callers treat as no condition.
std::optional<time_t> ParseHttpDate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  struct tm tm {};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

// The whole string must be decimal digits that fit in 64 bits; a sign, a space or overflow fails.
bool ParseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// The Content-Disposition of an attachment. A plain name is sent as it is; a name with spaces,
// quotes, separators, control or non-ASCII bytes is quoted with a safe fallback and given in
// full as an RFC 5987 extended value, so it can never break the header.
std::string Disposition(std::string_view name) {
  // Printable ASCII except the quote, the separators, backslash and percent, which could end or
  // confuse the header value.
  auto plain = [](unsigned char ch) {
    return ch > 0x20 && ch < 0x7f && ch != '"' && ch != ';' && ch != ',' && ch != '\\' && ch != '%';
  };
  bool simple = true;
  for (unsigned char ch : name) simple = simple && plain(ch);
  if (simple) return "attachment; filename=" + std::string(name);
  std::string fallback, encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : name) {
    fallback += plain(ch) ? static_cast<char>(ch) : '_';
    if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') {
      encoded += static_cast<char>(ch);
    } else {
      encoded += '%';
      encoded += kHex[ch >> 4];
      encoded += kHex[ch & 15];
    }
  }
  // For "my file.zip" this gives filename="my_file.zip" with filename*=UTF-8''my%20file.zip.
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

// Exact, case-sensitive match, so callers pass the already lower-cased extension from Extension.
std::optional<DownloadType> DownloadTypeFor(std::string_view extension) {
  for (const auto& [ext, type] : kDownloadTypes) {
    if (ext == extension) return type;
  }
  return std::nullopt;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // A ".." removes the previous real segment. With nothing to remove, it is kept in a relative
    // path ("a/../../b" gives "../b") and dropped at the root ("/../x" gives "/x").
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// For a 1000-byte file, "bytes=-200" gives first 800 and length 200, and "bytes=500-" gives 500 to
// 999. "bytes=900-2000" is cut to 900 to 999, and "bytes=1000-" is unsatisfiable.
RangeAsk ParseRange(std::string_view header, uint64_t size, ByteRange& out) {
  if (header.empty()) return RangeAsk::whole;
  if (!header.starts_with("bytes=")) return RangeAsk::whole;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeAsk::whole;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAsk::unsatisfiable;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last b bytes
    // A suffix of zero bytes, or any suffix of an empty file, cannot be met; a suffix longer than
    // the file is cut to the whole file.
    if (!ParseNumber(b, last) || last == 0 || size == 0) return RangeAsk::unsatisfiable;
    uint64_t n = std::min(last, size);
    out = {size - n, n};
    return RangeAsk::range;
  }
  if (!ParseNumber(a, first) || first >= size) return RangeAsk::unsatisfiable;
  if (b.empty()) {
    last = size - 1;
  } else if (!ParseNumber(b, last) || last < first) {
    return RangeAsk::unsatisfiable;
  }
  last = std::min(last, size - 1);
  out = {first, last - first + 1};
  return RangeAsk::range;
}

DownloadHandler::DownloadHandler(const fs::path& folder)
    : folder_(fs::absolute(folder).lexically_normal()) {
  // lexically_normal keeps a trailing separator as an empty last component; dropping it makes the
  // prefix test against folder_ + "/" below work.
  if (!folder_.has_filename()) folder_ = folder_.parent_path();  // no trailing separator
}

void DownloadHandler::ServeDownload(http::Context& c) const {
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) return Refuse(c, 404, "download directory not found");

  std::string requested = c.Param("filepath");
  if (requested.empty() || requested == "/") requested = "index.html";
  if (requested.starts_with('/')) requested.erase(0, 1);
  const std::string cleaned = CleanPath(requested);
  // Any ".." left after cleaning means the path tried to climb above the folder. The test is on
  // the text, so a name containing two dots in a row is refused too.
  if (cleaned.find("..") != std::string::npos) return Refuse(c, 403, "invalid file path");

  // relative_path drops the leading root, so the cleaned path cannot replace folder_ when it is
  // appended.
  fs::path full = (folder_ / fs::path(cleaned).relative_path()).lexically_normal();
  if (!full.has_filename()) full = full.parent_path();
  const std::string& root = folder_.native();
  if (full.native() != root && !full.native().starts_with(root + "/")) {
    return Refuse(c, 403, "invalid file path");
  }

  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Refuse(c, 404, "file not found");
    return Refuse(c, 500, "failed to access file");
  }
  // A folder is served through its index.html; a folder without one gives 404.
  if (S_ISDIR(st.st_mode)) {
    full /= "index.html";
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Refuse(c, 404, "index.html not found in directory");
    }
  }

  const auto type = DownloadTypeFor(Extension(full.native()));
  if (!type) return Refuse(c, 403, "file type not allowed");

  // A link inside the folder must not hand out a file from elsewhere.
  const fs::path real = fs::canonical(full, ec);
  const fs::path real_root = fs::canonical(folder_, ec);
  // The resolved file must lie strictly under the resolved folder, so a link to anything outside
  // gives 403.
  if (ec || !real.native().starts_with(real_root.native() + "/")) {
    return Refuse(c, 403, "invalid file path");
  }

  // The index page of a folder is reached by the folder's own address.
  if (c.req.path.ends_with("/index.html")) {
    // For "/download/docs/index.html" this is "/download/docs/", with the query kept.
    std::string target =
        c.req.path.substr(0, c.req.path.size() - std::string_view("index.html").size());
    if (!c.req.query.empty()) target += "?" + c.req.query;
    c.res.status = 301;
    c.res.SetHeader("Location", target);
    return;
  }

  // The resolved path is opened and fstat is repeated on the descriptor, so size and time come
  // from the file actually sent.
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return Refuse(c, 500, "failed to access file");
  }
  // Closes the descriptor on every early return. The final hand-off sets it to -1, so the
  // destructor leaves it to the file body.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } open_file{fd};  // closed on every answer that sends no body
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Whole seconds only, matching the one-second resolution of the HTTP dates compared below.
  const time_t modified = st.st_mtim.tv_sec;

  c.res.SetHeader("Content-Type", type->content_type);
  if (type->attachment) {
    c.res.SetHeader("Content-Disposition", Disposition(full.filename().native()));
  }
  c.res.SetHeader("X-Content-Type-Options", "nosniff");
  if (type->content_type.starts_with("text/html")) {
    c.res.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
  }
  c.res.SetHeader("Last-Modified", HttpDate(modified));
  c.res.SetHeader("Accept-Ranges", "bytes");

  // If-Unmodified-Since is tested first: a file changed after the given date gives 412 with no
  // body.
  if (auto since = ParseHttpDate(c.req.Header("If-Unmodified-Since")); since && modified > *since) {
    c.res.status = 412;
    c.res.DeleteHeader("Content-Type");
    return;
  }
  // A file not changed since the given date gives 304. Both conditional answers drop Content-Type
  // because they send no body.
  if (auto since = ParseHttpDate(c.req.Header("If-Modified-Since")); since && modified <= *since) {
    c.res.status = 304;
    c.res.DeleteHeader("Content-Type");
    return;
  }

  ByteRange range{0, size};
  RangeAsk ask = ParseRange(c.req.Header("Range"), size, range);
  // A range is honoured only for the version the client already holds part of.
  if (std::string_view if_range = c.req.Header("If-Range"); !if_range.empty()) {
    // Only a date equal to the modification time keeps the range; an entity tag or any other date
    // sends the whole file.
    auto date = ParseHttpDate(if_range);
    if (!date || *date != modified) ask = RangeAsk::whole;
  }
  if (ask == RangeAsk::unsatisfiable) {
    c.res.DeleteHeader("Content-Type");
    c.res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    return c.res.Text(416, "requested range not satisfiable");
  }
  if (ask == RangeAsk::whole) range = {0, size};
  if (ask == RangeAsk::range) {
    c.res.status = 206;
    // The end is inclusive: first 800 and length 200 of 1000 bytes gives "bytes 800-999/1000".
    c.res.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                         std::to_string(range.first + range.length - 1) + "/" +
                                         std::to_string(size));
  } else {
    c.res.status = 200;
  }
  c.res.file =
      std::make_shared<http::FileBody>(std::exchange(open_file.fd, -1), range.first, range.length);
}

}  // namespace korvane::web
