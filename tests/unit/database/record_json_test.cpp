/*
 * Checks how database records turn into JSON objects and what the schema declares for each record
 * type. Filled gives every field a non-empty value through ForEachField, so a secret key missing
 * from ToJson's output is shown to be excluded, not dropped by an omitempty rule. Other cases pin
 * key names, null versus omitted values, RFC 3339 times and key order. The last case checks that
 * each record in AllRecords names its own table and has exactly one primary key.
 */
#include "database/models/all.hpp"
#include "database/record.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <set>

namespace korvane::database {
namespace {

using namespace models;

// Every field set to a non-empty value, so omitempty cannot hide a secret by accident.
template <class T>
T Filled() {
  // The record is value-initialised first, then each field is overwritten according to its type.
  // The final branch gives every remaining type the value 7.
  T rec{};
  ForEachField(rec, [](const Column&, auto& field) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<F, std::string>) {
      field = "SECRET-OR-VALUE";
    } else if constexpr (std::is_same_v<F, bool>) {
      field = true;
    } else if constexpr (std::is_same_v<F, TimePoint>) {
      field = TimePoint(std::chrono::seconds(1700000000));
    } else if constexpr (std::is_same_v<F, std::optional<TimePoint>>) {
      // Optional times get a value too, so they encode as text instead of null.
      field = TimePoint(std::chrono::seconds(1700000000));
    } else if constexpr (std::is_same_v<F, std::optional<double>>) {
      field = 1.5;
    } else {
      field = 7;
    }
  });
  return rec;
}

TEST(RecordJson, SecretFieldsNeverEncoded) {
  struct Case {
    std::string name;
    boost::json::object json;
    // Some secrets are checked under more than one spelling of the key, so the field cannot
    // reappear under an alternative snake-case form.
    std::set<std::string> forbidden;
  } cases[] = {
      {"users",
       ToJson(Filled<User>()),
       {"password", "totp_secret", "failed_count", "locked_until", "totp_last_step"}},
      {"totp_device_bindings", ToJson(Filled<TOTPDeviceBinding>()), {"bind_token"}},
      {"radius_clients", ToJson(Filled<RADIUSClient>()), {"shared_secret", "tls_cert"}},
      {"ldap_configs", ToJson(Filled<LDAPConfig>()), {"bind_password"}},
      {"saml_configs",
       ToJson(Filled<SAMLConfig>()),
       {"sp_private_key", "idp_certificate", "id_p_certificate"}},
      {"push_custom_configs",
       ToJson(Filled<PushCustomConfig>()),
       {"apns_p8", "apnsp8", "fcm_credentials_json"}},
      {"auth_message_challenges", ToJson(Filled<AuthMessageChallenge>()), {"code_hash"}},
      {"audit_logs", ToJson(Filled<AuditLog>()), {"bind_token_raw"}},
  };
  for (const auto& c : cases) {
    for (const auto& key : c.forbidden) {
      EXPECT_FALSE(c.json.contains(key)) << c.name << " encodes " << key;
    }
  }
  // UserSession encodes to an empty object whatever its fields hold.
  EXPECT_TRUE(ToJson(Filled<UserSession>()).empty()) << "portal sessions are never encoded";
}

TEST(RecordJson, KeysOmitEmptyAndTimes) {
  User u;
  u.ID = 3;
  u.Username = "alice";
  // This is the last second of a leap day, so the formatter's date arithmetic is exercised across
  // February 29.
  u.CreatedAt = TimePoint(std::chrono::seconds(1709251199));  // 2024-02-29T23:59:59Z
  auto js = ToJson(u);
  EXPECT_EQ(js.at("id").as_int64(), 3);
  EXPECT_EQ(js.at("username").as_string(), "alice");
  EXPECT_EQ(js.at("created_at").as_string(), "2024-02-29T23:59:59Z");
  // An optional time with no value stays as a null key, whereas omitempty fields are dropped
  // altogether.
  EXPECT_TRUE(js.at("last_login_at").is_null()) << "absent times are null";
  EXPECT_FALSE(js.contains("bypass_until")) << "omitempty";
  EXPECT_FALSE(js.contains("bypass_requested_by")) << "omitempty";

  RADIUSClient rc;
  rc.UseRadSec = 1;
  EXPECT_EQ(ToJson(rc).at("use_radsec").as_int64(), 1);
  SAMLConfig sc;
  // These SAML keys are present even on a default record, unlike the omitempty ones.
  auto sj = ToJson(sc);
  for (const char* k : {"idp_entity_id", "idp_sso_url", "idp_slo_url", "require_signed_response",
                        "require_signed_assertion"}) {
    EXPECT_TRUE(sj.contains(k)) << k;
  }
  PushChallenge pc;
  pc.LocationTime = "t";
  pc.Latitude = 31.2304;
  // Optional doubles follow omitempty: latitude has a value and is kept, while longitude has none
  // and is left out.
  auto pj = ToJson(pc);
  EXPECT_EQ(pj.at("location_timestamp").as_string(), "t");
  EXPECT_DOUBLE_EQ(pj.at("latitude").as_double(), 31.2304);
  EXPECT_FALSE(pj.contains("longitude"));

  Enterprise e;
  EXPECT_FALSE(ToJson(e).contains("api_key"));
  e.APIKey = "k";
  EXPECT_EQ(ToJson(e).at("api_key").as_string(), "k");
}

TEST(RecordJson, FieldOrderFollowsTheRecord) {
  Enterprise e;
  e.APIKey = "k";
  // Keys come out in declaration order. Default times are the epoch, 1970-01-01T00:00:00Z, and
  // api_key appears only because it was set.
  EXPECT_EQ(boost::json::serialize(ToJson(e)),
            R"({"id":0,"name":"","api_key":"k","max_users":0,"status":0,)"
            R"("created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})");
}

TEST(Schema, EveryRecordHasItsTableAndOneKey) {
  std::set<std::string> tables;
  // mp_for_each hands the lambda a default-constructed value of each record type, which is used
  // only for its type.
  boost::mp11::mp_for_each<AllRecords>([&](auto rec) {
    using T = decltype(rec);
    tables.insert(std::string(Table<T>::name));
    EXPECT_EQ(Table<T>::name, T::TableName());
    int keys = 0;
    // Counts the columns flagged kPrimaryKey, so both a composite key and a missing key fail.
    for (const auto& c : Table<T>::columns) keys += c.Has(kPrimaryKey) ? 1 : 0;
    EXPECT_EQ(keys, 1) << Table<T>::name;
  });
  // 24 distinct names also catches two record types sharing one table.
  EXPECT_EQ(tables.size(), 24u);
}

}  // namespace
}  // namespace korvane::database
