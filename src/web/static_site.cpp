/*
 * Answers requests for console files from a FileSource. Serve checks the type and opens the file,
 * then sets security and caching headers. It answers 304 on a matching entity tag and otherwise
 * sends the gzip copy when the client accepts it. Index, Page, File and Tree choose the path and
 * turn its failures into 404 or 500 answers. DiskNoStore returns a handler that marks console
 * paths no-store.
 */
#include "web/static_site.hpp"

#include "logger/logger.hpp"
#include "web/paths.hpp"

#include <cctype>
#include <charconv>
#include <optional>

namespace korvane::web {

namespace {

// Only spaces and tabs, the white space allowed around header list elements.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `each` with every comma-separated element of a header list, trimmed, empty ones left out.
template <class F>
void ForEachElement(std::string_view list, F&& each) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (!item.empty()) each(item);
  }
}

void NotFound(http::Context& c) { c.res.Text(404, "not found"); }

void Failed(http::Context& c, const Error& e) {
  if (e.kind == ErrorKind::not_found) return NotFound(c);
  logger::L().Error("web file read failed", {{"trace_id", c.trace_id}, {"error", e.Describe()}});
  c.res.Text(500, "internal error");
}

}  // namespace

// For "gzip;q=0, *" gzip is false and the wildcard true, so the answer is false; "*;q=0.5" alone
// gives true, and an empty header gives false.
bool AcceptsGzip(std::string_view accept_encoding) {
  std::optional<bool> gzip, any;
  ForEachElement(accept_encoding, [&](std::string_view item) {
    size_t semi = item.find(';');
    std::string name(Trim(item.substr(0, semi)));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool allowed = true;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      size_t q = params.find("q=");
      if (q != std::string_view::npos) {
        std::string_view v = Trim(params.substr(q + 2));
        double weight = 1;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), weight);
        // A q value that does not parse leaves the coding allowed; only a weight of zero or less
        // refuses it.
        allowed = ec != std::errc{} || weight > 0;
      }
    }
    if (name == "gzip" || name == "x-gzip") gzip = allowed;
    if (name == "*") any = allowed;
  });
  // An explicit "gzip" entry wins over the wildcard.
  return gzip.value_or(any.value_or(false));
}

bool EtagMatches(std::string_view if_none_match, std::string_view etag) {
  if (etag.empty()) return false;
  // Weak comparison: a "W/" prefix is ignored on both sides, and "*" matches any tag.
  auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  bool match = false;
  ForEachElement(if_none_match, [&](std::string_view item) {
    if (item == "*" || opaque(item) == opaque(etag)) match = true;
  });
  return match;
}

Status StaticSite::Serve(http::Context& c, std::string_view rel) const {
  const std::string_view type = ContentTypeFor(rel);
  // Checked before Open, so an unserved type is answered as not found without touching the source.
  if (type.empty()) return Fail(Error::NotFound("type not served"));
  auto file = source_->Open(rel);
  if (!file) return Fail(file.error());

  c.res.SetHeader("X-Content-Type-Options", "nosniff");
  if (Extension(rel) == "html") {
    c.res.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
    c.res.SetHeader("Referrer-Policy", "same-origin");
  }
  // Set whenever a gzip copy exists, since the body chosen then depends on Accept-Encoding.
  if (!file->gzip.empty()) c.res.SetHeader("Vary", "Accept-Encoding");
  if (!file->etag.empty()) {
    c.res.SetHeader("ETag", file->etag);
    if (EtagMatches(c.req.Header("If-None-Match"), file->etag)) {
      c.res.status = 304;
      c.res.body.clear();
      return {};
    }
  }
  std::string_view body = file->data;
  if (!file->gzip.empty() && AcceptsGzip(c.req.Header("Accept-Encoding"))) {
    c.res.SetHeader("Content-Encoding", "gzip");
    body = file->gzip;
  }
  // The chosen bytes are copied into the response body.
  c.res.Text(200, std::string(body), type);
  return {};
}

void StaticSite::Index(http::Context& c) const {
  // Any failure here, not found included, gives a 500; only errors other than not found are
  // logged.
  if (auto served = Serve(c, "public/index.html"); !served) {
    if (served.error().kind != ErrorKind::not_found) {
      logger::L().Error("web index read failed",
                        {{"trace_id", c.trace_id}, {"error", served.error().Describe()}});
    }
    c.res.Text(500, "load index failed");
  }
}

void StaticSite::Page(http::Context& c, std::string_view file) const {
  // Set before serving, so it stays on error answers as well.
  c.res.SetHeader("Cache-Control", "no-store");
  if (auto served = Serve(c, file); !served) Failed(c, served.error());
}

void StaticSite::File(http::Context& c, std::string_view file) const {
  if (auto served = Serve(c, file); !served) Failed(c, served.error());
}

void StaticSite::Tree(http::Context& c, std::string_view folder) const {
  auto rel = SafeRelativePath(c.Param("filepath"));
  if (!rel) return NotFound(c);
  // For folder "vendor" and "/js/app.js" this serves "vendor/js/app.js".
  if (auto served = Serve(c, std::string(folder) + "/" + *rel); !served) {
    Failed(c, served.error());
  }
}

http::HandlerFunc DiskNoStore() {
  return [](http::Context& c) {
    if (c.req.path.starts_with("/src/") || c.req.path.starts_with("/public/")) {
      c.res.SetHeader("Cache-Control", "no-store");
    }
  };
}

}  // namespace korvane::web
