/*
 * Thin service over EnterpriseRepo. It fills defaults for new enterprises, generates and rotates
 * API keys, masks keys for display and reshapes repository pages into EnterprisePage.
 */
#include "service/enterprise/enterprise_service.hpp"

#include "database/record.hpp"
#include "utils/random.hpp"

namespace korvane::service::enterprise {

boost::json::object EnterpriseJson(const Enterprise& e) { return database::ToJson(e); }

std::string MaskAPIKey(std::string_view key) {
  if (key.empty()) return {};
  if (key.size() < 8) return "****";
  // Always 8 characters plus 32 asterisks, so the masked text does not reveal the real key length.
  return std::string(key.substr(0, 8)) + std::string(32, '*');
}

Result<Enterprise> EnterpriseService::Create(Enterprise e) {
  if (e.MaxUsers == 0) e.MaxUsers = 100;
  if (e.APIKey.empty()) e.APIKey = utils::RandomHex(32);
  // Status is forced to 1 whatever the caller sent.
  e.Status = 1;
  if (auto st = repo_.Create(e); !st) return Fail(st.error());
  return e;
}

Result<Enterprise> EnterpriseService::Get(int64_t id) { return repo_.GetByID(id); }

Result<std::string> EnterpriseService::RotateAPIKey(int64_t id) {
  std::string key = utils::RandomHex(32);
  if (auto st = repo_.SetAPIKey(id, key); !st) return Fail(st.error());
  return key;
}

Result<EnterprisePage> EnterpriseService::List(int page, int page_size) {
  auto found = repo_.List(page, page_size);
  if (!found) return Fail(found.error());
  // The repository's items move into the page's list field.
  return EnterprisePage{std::move(found->items), found->total};
}

}  // namespace korvane::service::enterprise
