/*
 * Turns request paths into relative file paths under a served tree and maps file extensions to the
 * content types they are served with, working on text alone with no file access.
 */
#include "web/paths.hpp"

#include <array>
#include <utility>

namespace korvane::web {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
}};

}  // namespace

std::optional<std::string> SafeRelativePath(std::string_view requested) {
  if (requested.find('\0') != std::string_view::npos ||
      requested.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  while (!requested.empty()) {
    size_t slash = requested.find('/');
    std::string_view seg = requested.substr(0, slash);
    requested = slash == std::string_view::npos ? std::string_view{} : requested.substr(slash + 1);
    if (seg.empty()) continue;
    // Rejecting every segment that starts with a dot removes ".." and "." as well as hidden names
    // such as ".env", so no further normalization is needed.
    if (seg.front() == '.') return std::nullopt;
    if (!out.empty()) out += '/';
    out += seg;
  }
  // A path made only of slashes, such as "/" or "//", leaves nothing to serve.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last segment is searched, so "dir.v2/README" has no extension, while "a/App.JS" gives
  // "js" and "archive.tar.gz" gives "gz".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

std::string_view ContentTypeFor(std::string_view path) {
  const std::string ext = Extension(path);
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return type;
  }
  // Unknown extensions and names without one map to "", which callers refuse.
  return {};
}

bool Compressible(std::string_view path) {
  const std::string ext = Extension(path);
  return ext == "html" || ext == "js" || ext == "mjs" || ext == "css" || ext == "json" ||
         ext == "svg" || ext == "map" || ext == "txt";
}

}  // namespace korvane::web
