#pragma once
// The two-language message table and locale detection. Chinese is the default and the fallback.
#include "http/context.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvane::i18n {

inline constexpr std::string_view kZhCN = "zh-CN";
inline constexpr std::string_view kEnUS = "en-US";

// Lower-cased and trimmed text starting with "en" gives "en-US"; anything else "zh-CN".
std::string NormalizeLocale(std::string_view text);
// The first non-empty language tag over the values in order (comma-separated, ";q=" ignored).
std::string DetectLocale(const std::vector<std::string_view>& values);
// The context's locale when set, else detection from X-Locale and Accept-Language; without a
// context "zh-CN".
std::string LocaleFromContext(const http::Context* c);
std::string T(const http::Context* c, std::string_view key);
// The key's text in the locale, else its Chinese text, else the key itself.
std::string TLocale(std::string_view locale, std::string_view key);

}  // namespace korvane::i18n
