// The download area's pure parts: the lexical clean-up the path check relies on, the byte
// range reader, and the table of the 16 types.
#include "web/download_handler.hpp"

#include <gtest/gtest.h>

namespace korvane::web {
namespace {

TEST(Downloads, CleanPathIsLexical) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "index.html"},
      {"tools/", "tools"},
      {"a//b/./c", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"../config/server.yaml", "../config/server.yaml"},  // kept: the caller refuses ".."
      {"a/../../x", "../x"},
      {"/../x", "/x"},  // a rooted path cannot climb
      {"a..b.zip", "a..b.zip"},
      {"", "."},
  };
  // CleanPath works on text alone: it merges slashes, drops "." steps and cancels "name/.." pairs,
  // but keeps leading ".." of a relative path so the caller can see and refuse it, while ".." at a
  // rooted start is simply dropped.
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(Downloads, RangeHeader) {
  struct Case {
    std::string_view header;
    RangeAsk ask;
    uint64_t first, length;
  };
  const Case cases[] = {
      {"", RangeAsk::whole, 0, 0},
      {"bytes=0-9", RangeAsk::range, 0, 10},
      {"bytes=90-", RangeAsk::range, 90, 10},
      {"bytes=95-200", RangeAsk::range, 95, 5},  // the end is clipped to the file
      {"bytes=-30", RangeAsk::range, 70, 30},
      {"bytes=-300", RangeAsk::range, 0, 100},
      {"bytes=100-", RangeAsk::unsatisfiable, 0, 0},
      {"bytes=9-3", RangeAsk::unsatisfiable, 0, 0},
      {"bytes=-0", RangeAsk::unsatisfiable, 0, 0},
      {"bytes=x-3", RangeAsk::unsatisfiable, 0, 0},
      {"bytes=0-1,4-5", RangeAsk::whole, 0, 0},
      {"items=0-1", RangeAsk::whole, 0, 0},
  };
  for (const auto& c : cases) {
    // The range is zeroed first, and its fields are checked only when the answer is a range.
    ByteRange r{0, 0};
    // The file is 100 bytes, so "bytes=-30" means the last 30 (first 70, length 30) and
    // "bytes=90-" runs to the end (length 10). A start at or past 100 is unsatisfiable, while
    // multi-range lists and units other than bytes fall back to the whole file.
    EXPECT_EQ(ParseRange(c.header, 100, r), c.ask) << c.header;
    if (c.ask == RangeAsk::range) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.length, c.length) << c.header;
    }
  }
}

TEST(Downloads, SixteenTypesAttachmentsForArchivesAndInstallers) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"html", "text/html; charset=utf-8", false},
      {"md", "text/markdown; charset=utf-8", false},
      {"pdf", "application/pdf", true},
      {"7z", "application/x-7z-compressed", true},
      {"apk", "application/vnd.android.package-archive", true},
      {"dmg", "application/octet-stream", true},
  };
  for (const auto& [ext, type, attachment] : cases) {
    auto t = DownloadTypeFor(ext);
    ASSERT_TRUE(t.has_value()) << ext;
    EXPECT_EQ(t->content_type, type);
    EXPECT_EQ(t->attachment, attachment);
  }
  // Lookup is case-sensitive: "apk" has a type and "APK" does not.
  for (std::string_view ext : {"", "yaml", "sh", "png", "APK", "mjs"}) {
    EXPECT_FALSE(DownloadTypeFor(ext).has_value()) << ext;
  }
}

}  // namespace
}  // namespace korvane::web
