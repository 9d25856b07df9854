/*
 * Builds a lazily initialised two-language message table from a fixed list of entries and picks a
 * locale for each request. Locale detection always collapses to one of two tags: any text starting
 * with "en" becomes English, everything else Chinese. A context's own locale wins over its
 * headers, and X-Locale is read before Accept-Language. Lookups normalise the locale first, then
 * fall back to the Chinese text and finally to the key itself.
 */
#include "i18n/i18n.hpp"
#include "utils/strings.hpp"

#include <array>
#include <cctype>
#include <map>

namespace korvane::i18n {
namespace {

// The views point at string literals, so entries are usable in a constexpr array.
struct Entry {
  std::string_view key, zh, en;
};

// Built once; every other user-facing text is a fixed Chinese string at its call site.
constexpr std::array kMessages = {
    Entry{"common.invalid_params", "参数错误", "Invalid parameters"},
    Entry{"common.save_failed", "保存失败", "Save failed"},
    Entry{"settings.site_url.invalid", "站点地址必须是 http:// 或 https:// 开头的网址",
          "The site address must be a web address starting with http:// or https://"},
    Entry{"backup.key_too_short", "BACKUP_ENCRYPT_KEY 少于 32 字节，无法使用安全备份",
          "BACKUP_ENCRYPT_KEY is shorter than 32 bytes: backups can be neither made nor restored"},
    Entry{"backup.other_installation",
          "该备份不是本安装实例导出的（或来自旧版本），确认恢复请设置 force=true",
          "This backup was not exported by this installation (or comes from an older version): "
          "send force=true to restore it anyway"},
    Entry{"portal.login.required", "请输入用户名和验证码",
          "Enter your username and verification code"},
    Entry{"portal.login.invalid_credentials", "用户名或验证码错误",
          "Invalid username or verification code"},
    Entry{"portal.login.admin_only", "请使用管理控制台登录", "Use the admin console to sign in"},
    Entry{"portal.login.disabled", "账号已禁用", "This account is disabled"},
    Entry{"portal.login.locked", "账号已锁定，请联系管理员",
          "This account is locked. Contact an administrator"},
    Entry{"portal.login.mfa_not_bound", "账号尚未绑定 MFA，请联系管理员发送绑定邮件",
          "MFA is not enrolled for this account. Ask an administrator to send an enrollment "
          "email"},
    Entry{"portal.login.session_create_failed", "创建会话失败", "Failed to create session"},
    Entry{"portal.session.missing", "未登录或会话已过期",
          "You are not signed in or the session has expired"},
    Entry{"portal.session.expired", "会话已过期，请重新登录",
          "Your session has expired. Sign in again"},
    Entry{"portal.user.not_found", "用户不存在", "User not found"},
    Entry{"portal.requests.list_failed", "获取我的申请失败", "Failed to load your requests"},
    Entry{"self.rebind.current_required", "请输入当前设备验证码",
          "Enter the verification code from your current device"},
    Entry{"self.rebind.current_invalid", "当前验证码错误",
          "The current verification code is invalid"},
    Entry{"self.rebind.secret_failed", "生成新种子失败", "Failed to generate a new secret"},
    Entry{"self.rebind.new_required", "请输入新设备验证码",
          "Enter the verification code from your new device"},
    Entry{"self.rebind.success", "新设备绑定成功", "The new device has been bound"},
    Entry{"self.history.list_failed", "获取登录历史失败", "Failed to load sign-in history"},
    Entry{"self.contact.type_required", "请选择问题类型", "Select an issue type"},
    Entry{"self.contact.success", "申请已提交，管理员会尽快处理",
          "Your request has been submitted. An administrator will handle it soon"},
    Entry{"self.contact.too_many", "提交过于频繁，请稍后再试",
          "Too many requests submitted, please try again later"},
    Entry{"user_request.list_failed", "获取工单失败", "Failed to load requests"},
    Entry{"user_request.id_invalid", "工单ID无效", "Invalid request ID"},
    Entry{"user_request.status_required", "请提供处理状态", "Provide a processing status"},
    Entry{"user_request.status_invalid", "处理状态无效", "Invalid processing status"},
    Entry{"user_request.not_found", "工单不存在", "Request not found"},
    Entry{"user_request.update_failed", "更新工单失败", "Failed to update the request"},
    Entry{"user_request.updated", "工单已更新", "The request has been updated"},
    Entry{"login.portal_only", "请使用自助服务门户登录",
          "Please sign in at the self-service portal"},
    Entry{"backup.restore.busy", "已有一个备份恢复正在进行，请稍后再试",
          "A backup restore is already in progress. Try again later"},
};

using Table = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The lambda runs once on first use; later calls return the same table. Each entry fills both
// languages, and a key repeated in kMessages keeps its last texts because operator[] overwrites.
const Table& Messages() {
  static const Table table = [] {
    Table t;
    for (const auto& e : kMessages) {
      t[std::string(kZhCN)][std::string(e.key)] = std::string(e.zh);
      t[std::string(kEnUS)][std::string(e.key)] = std::string(e.en);
    }
    return t;
  }();
  return table;
}

}  // namespace

// Only the first two letters matter after trimming and lower-casing: "  EN-gb " gives "en-gb" and
// so "en-US", while "fr", "english-ish" aside, and the empty string give "zh-CN".
std::string NormalizeLocale(std::string_view text) {
  std::string lower(utils::TrimSpace(text));
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return std::string(lower.starts_with("en") ? kEnUS : kZhCN);
}

// Only the first non-empty tag counts, even when it is not English: "  , fr;q=0.8, en" skips the
// blank part, takes "fr" and returns "zh-CN" without looking at "en". An empty value has no tag,
// so the next value is tried.
std::string DetectLocale(const std::vector<std::string_view>& values) {
  for (std::string_view value : values) {
    while (true) {
      size_t comma = value.find(',');
      std::string_view part = value.substr(0, comma);
      std::string_view tag = utils::TrimSpace(part.substr(0, part.find(';')));
      if (!tag.empty()) return NormalizeLocale(tag);
      if (comma == std::string_view::npos) break;
      // Dropping the consumed part and its comma lets the loop rescan the rest; the npos check
      // above stops it after the last part.
      value.remove_prefix(comma + 1);
    }
  }
  return std::string(kZhCN);
}

std::string LocaleFromContext(const http::Context* c) {
  if (!c) return std::string(kZhCN);
  if (!c->locale.empty()) return NormalizeLocale(c->locale);
  // X-Locale is listed first, so a non-empty X-Locale decides even when Accept-Language names
  // another language.
  return DetectLocale({c->req.Header("X-Locale"), c->req.Header("Accept-Language")});
}

std::string T(const http::Context* c, std::string_view key) {
  return TLocale(LocaleFromContext(c), key);
}

std::string TLocale(std::string_view locale, std::string_view key) {
  const auto& table = Messages();
  // NormalizeLocale only ever yields one of the two tags the table was built with, so this lookup
  // finds a language whenever the table has entries.
  if (auto lang = table.find(NormalizeLocale(locale)); lang != table.end()) {
    if (auto it = lang->second.find(key); it != lang->second.end()) return it->second;
  }
  // The Chinese map exists because kMessages is non-empty. Since every entry fills both languages,
  // a key absent from the chosen language is absent here too, so unknown keys reach the final
  // return.
  const auto& zh = table.find(kZhCN)->second;
  if (auto it = zh.find(key); it != zh.end()) return it->second;
  return std::string(key);
}

}  // namespace korvane::i18n
