#pragma once
// The console's pages and static trees over one file source, with the headers every static
// answer carries: nosniff everywhere, the content security policy and referrer policy on HTML
// pages, "no-store" on the stand-alone page routes, and in embedded mode an entity tag (304 on
// a matching If-None-Match) and the gzip copy when the client accepts it.
#include "http/context.hpp"
#include "web/file_source.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace korvane::web {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; "
    "form-action 'self'";

class StaticSite {
 public:
  explicit StaticSite(std::unique_ptr<FileSource> source) : source_(std::move(source)) {}

  std::string_view Mode() const { return source_->Mode(); }
  const FileSource& Source() const { return *source_; }

  // The console's index page (public/index.html): 500 "load index failed" when unreadable.
  void Index(http::Context& c) const;
  // A stand-alone page ("public/login.html"), never cached by the browser.
  void Page(http::Context& c, std::string_view file) const;
  // A file of the tree `folder` ("src", "public/assets") named by the route's `filepath`.
  void Tree(http::Context& c, std::string_view folder) const;
  // One file served as it is ("public/favicon.ico").
  void File(http::Context& c, std::string_view file) const;

 private:
  // Fails, without answering, when the file is missing, of a type not served or unreadable.
  Status Serve(http::Context& c, std::string_view rel) const;

  std::unique_ptr<FileSource> source_;
};

// Disk mode's cache rule: every request under /src/ or /public/ is answered with
// "Cache-Control: no-store", so edited files show at the next reload.
http::HandlerFunc DiskNoStore();

// Whether an Accept-Encoding header admits gzip (a "gzip" or "*" coding whose q is not 0).
bool AcceptsGzip(std::string_view accept_encoding);
// Whether an If-None-Match header matches the entity tag `etag` (weak comparison, "*" too).
bool EtagMatches(std::string_view if_none_match, std::string_view etag);

}  // namespace korvane::web
