/*
 * Serves console files from a folder on disk, or picks the compiled-in tree when no folder is
 * forced. Each Open resolves both the root and the requested file to their real paths and rejects
 * any file whose real path is not under the real root. It then reads the whole file into a shared
 * string that the returned WebFile owns. SelectSource tries the override folder first, then the
 * embedded tree, then "web" in the working directory.
 */
#include "web/file_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::web {

namespace {

namespace fs = std::filesystem;

// Console files are small; anything far larger is not one and is not read into memory.
constexpr off_t kMaxFileSize = 64 << 20;

class DiskFiles final : public FileSource {
 public:
  explicit DiskFiles(fs::path root) : root_(std::move(root)) {}

  std::string_view Mode() const override { return "disk"; }
  std::string Origin() const override { return root_.string(); }
  bool InMemory() const override { return false; }

  Result<WebFile> Open(std::string_view rel) const override {
    std::error_code ec;
    // Resolved on every call: the folder may appear, move or be replaced while developing.
    const fs::path root = fs::canonical(root_, ec);
    if (ec) return Fail(Error::NotFound("web folder missing"));
    const fs::path real = fs::canonical(root / fs::path(rel), ec);
    if (ec) return Fail(Error::NotFound("no such file"));
    // A symbolic link that leads out of the folder does not make its target part of it.
    auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r != root.end()) return Fail(Error::NotFound("outside the web folder"));

    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return Fail(errno == ENOENT ? Error::NotFound("no such file")
                                  : Error::Internal("open " + real.string() + " failed"));
    }
    struct stat st {};
    // Files over kMaxFileSize (64 MiB) are refused as Internal rather than read; non-regular files
    // such as directories count as not found.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
      bool regular = S_ISREG(st.st_mode);
      ::close(fd);
      if (!regular) return Fail(Error::NotFound("not a file"));
      return Fail(Error::Internal("cannot read " + real.string()));
    }
    // The buffer is sized from fstat. A file that shrinks mid-read ends the loop early, and the
    // resize below drops the unused tail.
    auto data = std::make_shared<std::string>(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < data->size()) {
      ssize_t n = ::read(fd, data->data() + done, data->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return Fail(Error::Internal("read " + real.string() + " failed"));
      }
      if (n == 0) break;  // shrank while being read
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    data->resize(done);
    WebFile file;
    // data views the heap string and owned keeps it alive, so copies and moves of the WebFile stay
    // valid.
    file.data = *data;
    file.owned = std::move(data);
    return file;
  }

 private:
  fs::path root_;
};

}  // namespace

std::unique_ptr<FileSource> DiskSource(std::filesystem::path root) {
  return std::make_unique<DiskFiles>(std::move(root));
}

std::unique_ptr<FileSource> SelectSource(std::string_view web_dir_override) {
  if (!web_dir_override.empty()) return DiskSource(std::filesystem::path(web_dir_override));
  if (auto embedded = EmbeddedSource()) return embedded;
  return DiskSource("web");
}

std::unique_ptr<FileSource> SelectSource() {
  const char* dir = std::getenv("KORVANE_WEB_DIR");
  return SelectSource(dir ? std::string_view(dir) : std::string_view{});
}

}  // namespace korvane::web
