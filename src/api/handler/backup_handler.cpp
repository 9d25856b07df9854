/*
 * Serves the backup export and restore endpoints. Export reads one snapshot from the store and
 * wraps it with version, installation and creator details. It then seals the JSON under the
 * configured key and returns the sealed text with its SHA-256 and a derived filename. Restore
 * checks, in order, the key configuration, the body shape, the caller's password, a strict TOTP
 * code, decryption, the installation match and the payload version, and calls the store only after
 * all of them pass. Refusals answer bare {"error"} objects, and outcomes go to the audit sink when
 * one is set.
 */
#include "api/handler/backup_handler.hpp"

#include "crypto/backup_seal.hpp"
#include "crypto/digest.hpp"
#include "database/snapshot.hpp"
#include "http/binding.hpp"
#include "i18n/i18n.hpp"
#include "logger/trace.hpp"
#include "utils/rfc3339.hpp"
#include "utils/strings.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace korvane::api::handler {
namespace {

namespace json = boost::json;

void PlainError(http::Context& c, int status, std::string_view text) {
  c.res.Json(status, json::object{{"error", text}});
}

// A member that is missing or not a string reads as empty, so the callers' emptiness checks turn a
// wrong type into the same 400 as an absent field.
std::string Member(const json::object& body, std::string_view name) {
  const json::value* v = http::FindMember(body, name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool KeyTooShort(std::string_view key) { return key.size() < crypto::backup::kMinKeyBytes; }

}  // namespace

BackupHandler::BackupHandler(std::shared_ptr<SnapshotStore> store,
                             std::shared_ptr<service::auth::AuthService> auth,
                             service::user::AuditSink audit, std::string backup_key,
                             std::string installation_id, const Clock& clock)
    : store_(std::move(store)),
      auth_(std::move(auth)),
      audit_(std::move(audit)),
      key_(std::move(backup_key)),
      installation_id_(std::move(installation_id)),
      clock_(clock) {}

void BackupHandler::Audit(const http::Context& c, std::string_view action, std::string_view result,
                          std::string detail) const {
  // With no sink configured, auditing is skipped and the request goes on unchanged.
  if (!audit_) return;
  audit_({c.identity.enterprise_id, c.identity.user_id, std::string(action), std::string(result),
          c.req.ClientIP(), std::string(c.req.Header("User-Agent")), std::move(detail)});
}

void BackupHandler::ExportBackup(http::Context& c) const {
  // The key is checked in two steps: blank after trimming gets the configuration message, while a
  // key with content but shorter than kMinKeyBytes gets the localized one. The key itself is used
  // untrimmed.
  if (utils::TrimSpace(key_).empty()) {
    return PlainError(c, 400, "未配置 BACKUP_ENCRYPT_KEY，无法导出安全备份");
  }
  if (KeyTooShort(key_)) return PlainError(c, 400, i18n::T(&c, "backup.key_too_short"));
  auto snapshot = store_->Read();
  if (!snapshot) {
    logger::FromCtx({c.trace_id})
        .Error("backup snapshot failed", {{"error", snapshot.error().Describe()}});
    return PlainError(c, 500, "读取备份数据失败");
  }
  // Rows are counted before the snapshot is moved into the payload below, after which *snapshot no
  // longer holds it.
  int64_t rows = database::CountSnapshotRows(*snapshot);
  TimePoint now = clock_.Now();
  json::object payload{
      {"version", database::kBackupVersion},           {"installation_id", installation_id_},
      {"created_at", utils::FormatRFC3339(now, true)}, {"created_by", c.identity.user_id},
      {"created_by_username", c.identity.username},    {"snapshot", std::move(*snapshot)}};
  auto sealed = crypto::backup::Seal(json::serialize(payload), installation_id_, key_);
  if (!sealed) return PlainError(c, 500, "加密备份失败");
  // The hash covers the sealed text returned as content, the same bytes a restore hashes, so the
  // export and restore audit lines for one file carry the same value.
  std::string sha = crypto::Sha256Hex(*sealed);
  // The name is the local time to the second plus the first 12 hex digits of that hash, so two
  // exports in the same second still get different names when their content differs.
  std::string filename = "mfa-backup-" + utils::FormatLocal(now, "%Y%m%d-%H%M%S") + "-" +
                         sha.substr(0, 12) + ".mfabak";
  Audit(c, "backup_export", "success", "backup export hash=" + sha + " filename=" + filename);
  c.res.Json(200, json::object{{"filename", filename},
                               {"sha256", sha},
                               {"content", std::move(*sealed)},
                               {"created_at", utils::FormatRFC3339(now)},
                               {"record_size", rows}});
}

void BackupHandler::RestoreBackup(http::Context& c) const {
  if (utils::TrimSpace(key_).empty()) {
    return PlainError(c, 400, "未配置 BACKUP_ENCRYPT_KEY，无法恢复安全备份");
  }
  if (KeyTooShort(key_)) return PlainError(c, 400, i18n::T(&c, "backup.key_too_short"));
  auto body = http::ParseObject(c.req.body);
  if (!body) return PlainError(c, 400, "参数错误");
  std::string content = Member(*body, "content");
  std::string password = Member(*body, "password");
  std::string code = Member(*body, "code");
  if (content.empty() || password.empty() || code.empty()) return PlainError(c, 400, "参数错误");
  const json::value* force_member = http::FindMember(*body, "force");
  // force may be absent, null or a boolean; a string such as "true" or the number 1 is refused
  // with 400 rather than read as true.
  if (force_member && !force_member->is_bool() && !force_member->is_null()) {
    return PlainError(c, 400, "参数错误");
  }
  const bool force = force_member && force_member->is_bool() && force_member->as_bool();

  // The password must be the caller's own: the name in the token could belong to another
  // administrator of the same name in another enterprise.
  auto admin = auth_->AdminLogin(c.identity.username, password);
  if (!admin || admin->user_id != c.identity.user_id) {
    Audit(c, "backup_restore", "failed", "restore confirmation password check failed");
    return PlainError(c, 403, "管理员密码校验失败");
  }
  // The code is checked only after the password passes, and both checks run before decryption, so
  // refused credentials answer 403 whatever the content holds.
  if (auto st =
          auth_->verifier().VerifyTOTPStrict(c.identity.enterprise_id, c.identity.username, code,
                                             c.req.ClientIP(), c.req.Header("User-Agent"));
      !st) {
    Audit(c, "backup_restore", "failed", "restore confirmation totp check failed");
    return PlainError(c, 403, "TOTP 验证失败");
  }

  auto opened = crypto::backup::Open(content, key_);
  if (!opened) {
    Audit(c, "backup_restore", "failed", "backup decrypt failed");
    return PlainError(c, 400, "备份文件解密失败");
  }
  // The installation a file names is covered by its tag; a file of the earlier form names none,
  // and anyone holding the key could have made it.
  const bool legacy = opened->installation_id.empty();
  // A file naming another installation, or an earlier-form file naming none, passes only with
  // force; the audit detail records which case it was.
  if (opened->installation_id != installation_id_ && !force) {
    Audit(c, "backup_restore", "failed",
          legacy ? "backup names no installation"
                 : "backup from installation " + opened->installation_id);
    return PlainError(c, 409, i18n::T(&c, "backup.other_installation"));
  }
  boost::system::error_code ec;
  json::value payload = json::parse(opened->plaintext, ec);
  const json::object* doc = !ec && payload.is_object() ? &payload.as_object() : nullptr;
  const json::value* version = doc ? doc->if_contains("version") : nullptr;
  const json::value* snapshot = doc ? doc->if_contains("snapshot") : nullptr;
  // The expected version follows the file's form, even when force let a foreign file through:
  // earlier-form files must carry kLegacyBackupVersion and newer ones kBackupVersion.
  const std::string_view want = legacy ? database::kLegacyBackupVersion : database::kBackupVersion;
  // Bad JSON, a non-object document, a missing or non-string version and a missing or non-object
  // snapshot all end in the same 400.
  if (!snapshot || !snapshot->is_object() || !version || !version->is_string() ||
      version->as_string() != want) {
    Audit(c, "backup_restore", "failed", "backup payload invalid");
    return PlainError(c, 400, "备份文件格式无效");
  }

  auto restored = store_->Restore(snapshot->as_object());
  if (!restored) {
    const Error& e = restored.error();
    logger::FromCtx({c.trace_id}).Error("backup restore failed", {{"error", e.Describe()}});
    Audit(c, "backup_restore", "failed", e.message);
    // Only kind invalid with an empty detail is a 400 format error; any other failure, including
    // invalid with a detail, is a 500. Both echo e.message, which the audit also records.
    if (e.kind == ErrorKind::invalid && e.detail.empty()) {
      return PlainError(c, 400, "备份文件格式无效: " + e.message);
    }
    return PlainError(c, 500, "恢复失败: " + e.message);
  }
  std::string sha = crypto::Sha256Hex(content);
  Audit(c, "backup_restore", "success",
        "backup restore hash=" + sha + " records=" + std::to_string(*restored));
  c.res.Json(200, json::object{{"message", "备份恢复成功"},
                               {"sha256", sha},
                               {"restored_at", utils::FormatRFC3339(clock_.Now())},
                               {"record_count", *restored}});
}

}  // namespace korvane::api::handler
