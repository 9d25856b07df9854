/*
 * Serves console files from the tree compiled into the executable, indexed by path once at
 * construction. Open returns views into the compiled blob, with no copy and no disk access.
 * EmbeddedSource yields nothing when the tree lacks public/index.html.
 */
#include "web/embedded_table.hpp"
#include "web/file_source.hpp"

#include <unordered_map>

namespace korvane::web {

namespace {

class EmbeddedFilesSource final : public FileSource {
 public:
  EmbeddedFilesSource() {
    // Keys view each entry's path and values point at the entries, so the compiled table must
    // outlive the source; for duplicate paths, emplace keeps the first.
    for (const detail::EmbeddedEntry& e : detail::EmbeddedFiles()) by_path_.emplace(e.path, &e);
  }

  bool Complete() const { return by_path_.contains("public/index.html"); }

  std::string_view Mode() const override { return "embedded"; }
  std::string Origin() const override {
    return std::to_string(by_path_.size()) + " files compiled in";
  }
  bool InMemory() const override { return true; }

  Result<WebFile> Open(std::string_view rel) const override {
    auto it = by_path_.find(rel);
    if (it == by_path_.end()) return Fail(Error::NotFound("no such file"));
    const detail::EmbeddedEntry& e = *it->second;
    const char* blob = detail::EmbeddedBlob();
    WebFile file;
    file.data = std::string_view(blob + e.offset, e.size);
    if (e.gzip_size > 0) file.gzip = std::string_view(blob + e.gzip_offset, e.gzip_size);
    file.etag = e.etag;
    return file;
  }

 private:
  std::unordered_map<std::string_view, const detail::EmbeddedEntry*> by_path_;
};

}  // namespace

std::unique_ptr<FileSource> EmbeddedSource() {
  auto source = std::make_unique<EmbeddedFilesSource>();
  if (!source->Complete()) return nullptr;
  return source;
}

}  // namespace korvane::web
