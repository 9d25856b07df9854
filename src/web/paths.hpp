#pragma once
// What a request path may name under a served tree, and the content type each served file
// type is sent with.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::web {

// The file that `requested` (a decoded request path below a tree, "/js/app.js") names, as a
// relative path with "/" separators ("js/app.js"). Empty segments are skipped. nullopt when the
// path may not name a served file: a segment that starts with a dot (hidden files, "." and
// ".."), a backslash or NUL byte anywhere, or nothing left (the tree's own folder).
std::optional<std::string> SafeRelativePath(std::string_view requested);

// The lower-cased extension of the last segment of `path` without its dot ("" when none).
std::string Extension(std::string_view path);

// The content type a console file is served with, by extension; "" for a type that is not
// served (unknown types are refused rather than guessed).
std::string_view ContentTypeFor(std::string_view path);

// Whether files of this type are worth a gzip copy (text formats).
bool Compressible(std::string_view path);

}  // namespace korvane::web
