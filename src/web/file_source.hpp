#pragma once
// Where the console's files come from: the tree compiled into the executable ("embedded") or a
// folder on disk ("disk", for development). Both hold the same layout: public/, src/, vendor/.
#include "utils/error.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::web {

struct WebFile {
  std::string_view data;  // the file's bytes
  std::string_view gzip;  // a gzip copy of them, or empty
  std::string_view etag;  // quoted entity tag, or empty
  // Owns `data` for a file read from disk (a pointer, so moving the file keeps `data` valid).
  std::shared_ptr<const std::string> owned;
};

class FileSource {
 public:
  virtual ~FileSource() = default;
  // "embedded" or "disk".
  virtual std::string_view Mode() const = 0;
  // A human-readable origin for the start-up log line.
  virtual std::string Origin() const = 0;
  // `rel` is a path checked by SafeRelativePath ("public/index.html"). NotFound when there is no
  // such file (directories included); Internal when it exists but cannot be read.
  virtual Result<WebFile> Open(std::string_view rel) const = 0;
  // True when Open never blocks (no disk access), so serving may stay on an I/O thread.
  virtual bool InMemory() const = 0;
};

// Files under `root`; a file whose real path (symbolic links resolved) leaves the root is
// treated as missing.
std::unique_ptr<FileSource> DiskSource(std::filesystem::path root);

// The tree compiled into the executable; null when this build embedded no complete console
// (no public/index.html).
std::unique_ptr<FileSource> EmbeddedSource();

// The source the server runs with: a non-empty `web_dir_override` (the environment variable
// KORVANE_WEB_DIR) forces disk mode on that folder; otherwise the embedded tree when complete;
// otherwise the folder "web" of the working directory.
std::unique_ptr<FileSource> SelectSource(std::string_view web_dir_override);
// The same with the override read from the environment.
std::unique_ptr<FileSource> SelectSource();

}  // namespace korvane::web
