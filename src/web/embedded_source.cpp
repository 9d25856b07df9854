#include "web/file_source.hpp"

namespace korvane::web {

// Replaced by the generated table once the build embeds the console.
std::unique_ptr<FileSource> EmbeddedSource() { return nullptr; }

}  // namespace korvane::web
