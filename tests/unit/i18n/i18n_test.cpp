/*
 * Checks locale normalisation and detection, and message lookup with its fallbacks.
 */
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

namespace korvane::i18n {
namespace {

TEST(Locale, NormaliseAndDetect) {
  struct Norm {
    std::string in, want;
  };
  // Any value starting with "en", in any case and with surrounding blanks, becomes en-US.
  // Everything else, including empty text, becomes zh-CN.
  for (const auto& tc : {Norm{" EN-gb ", "en-US"}, Norm{"en", "en-US"}, Norm{"zh-TW", "zh-CN"},
                         Norm{"", "zh-CN"}, Norm{"fr", "zh-CN"}, Norm{"english", "en-US"}}) {
    EXPECT_EQ(NormalizeLocale(tc.in), tc.want) << tc.in;
  }
  struct Detect {
    std::vector<std::string_view> values;
    std::string want;
  };
  // The first value holding a usable tag decides, and within it only the first tag counts. Values
  // that are empty after trimming separators are skipped.
  const Detect cases[] = {
      {{"", "en-GB,zh-CN;q=0.8"}, "en-US"},
      {{"", "fr-FR,en;q=0.9"}, "zh-CN"},  // only the first tag counts
      {{"en", "zh-CN"}, "en-US"},
      {{" , ;q=0.5", "", "en-US"}, "en-US"},
      {{"", ""}, "zh-CN"},
      {{}, "zh-CN"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DetectLocale(tc.values), tc.want);
}

TEST(Messages, FallBackToChineseThenToTheKey) {
  // Locale names go through the same normalisation, so "EN" finds English and "de" falls back to
  // Chinese, and an unknown key is returned as it is.
  EXPECT_EQ(TLocale("en-US", "common.invalid_params"), "Invalid parameters");
  EXPECT_EQ(TLocale("zh-CN", "common.invalid_params"), "参数错误");
  EXPECT_EQ(TLocale("EN", "portal.session.expired"), "Your session has expired. Sign in again");
  EXPECT_EQ(TLocale("de", "portal.session.expired"), "会话已过期，请重新登录");
  EXPECT_EQ(TLocale("en-US", "no.such.key"), "no.such.key");

  http::Context c;
  // With no context the default Chinese text is used. With a context, c.locale wins when set, and
  // otherwise Accept-Language decides.
  EXPECT_EQ(T(nullptr, "user_request.updated"), "工单已更新");
  c.req.headers = {{"Accept-Language", "en-US"}};
  EXPECT_EQ(T(&c, "user_request.updated"), "The request has been updated");
  c.locale = "zh-CN";  // the middleware's choice wins over the headers
  EXPECT_EQ(T(&c, "user_request.updated"), "工单已更新");
}

}  // namespace
}  // namespace korvane::i18n
