#pragma once
// The download area: installers and documents from a folder beside the server (GET /download
// and /download/*filepath). Only 16 file types are served; archives and installers as
// attachments. Answers support single byte ranges, Last-Modified and the date conditions.
#include "http/context.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::web {

struct DownloadType {
  std::string_view content_type;
  bool attachment;
};
// The type of an allowed extension (lower case, without the dot); nullopt for any other.
std::optional<DownloadType> DownloadTypeFor(std::string_view extension);

// Lexical clean-up of a slash-separated path: repeated slashes and "." steps removed, ".."
// steps applied where they can be, a trailing slash dropped; "" becomes ".".
std::string CleanPath(std::string_view path);

// A byte range of a file of `size` bytes asked for by a Range header.
struct ByteRange {
  uint64_t first;
  uint64_t length;
};
enum class RangeAsk { whole, range, unsatisfiable };
// Reads a Range header: a single "bytes=" range gives `range`; no header, another unit or
// several ranges give `whole` (the file is sent whole); a malformed or unsatisfiable one gives
// `unsatisfiable`.
RangeAsk ParseRange(std::string_view header, uint64_t size, ByteRange& out);

class DownloadHandler {
 public:
  // `folder` is made absolute against the working directory now, once.
  explicit DownloadHandler(const std::filesystem::path& folder);

  void ServeDownload(http::Context& c) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace korvane::web
