/*
 * Groups one instance of every repository over a single database handle, so callers reach any
 * table through one object. The constructor hands the same handle to each member. Only the push
 * configuration and settings repositories also get the key ring, which they use to seal and open
 * secrets; the others never see it.
 */
#pragma once
// Every repository over one database handle, built once by the composition root (and by tests
// that need several). Each table has exactly one owner among them.
#include "crypto/key_ring.hpp"
#include "database/db.hpp"
#include "repository/audit_repo.hpp"
#include "repository/auth_record_repo.hpp"
#include "repository/device_binding_repo.hpp"
#include "repository/enterprise_repo.hpp"
#include "repository/geo_repo.hpp"
#include "repository/installation_repo.hpp"
#include "repository/ldap_config_repo.hpp"
#include "repository/ldap_sync_repo.hpp"
#include "repository/login_event_repo.hpp"
#include "repository/maintenance_log_repo.hpp"
#include "repository/message_challenge_repo.hpp"
#include "repository/push_challenge_repo.hpp"
#include "repository/push_config_repo.hpp"
#include "repository/push_device_repo.hpp"
#include "repository/radius_client_repo.hpp"
#include "repository/radius_session_repo.hpp"
#include "repository/saml_config_repo.hpp"
#include "repository/session_repo.hpp"
#include "repository/setting_repo.hpp"
#include "repository/user_repo.hpp"
#include "repository/user_request_repo.hpp"
#include "repository/user_session_repo.hpp"

namespace korvane::repository {

// The initialiser list follows declaration order and passes each member only the handle, and the
// ring where needed. No member reads another while it is being built, so the order carries no
// dependency.
struct Repositories {
  // `ring` seals and opens secret settings; it must outlive the repositories.
  Repositories(database::DB& db, const crypto::KeyRing* ring)
      : users(db),
        enterprises(db),
        device_bindings(db),
        push_devices(db),
        push_challenges(db),
        push_configs(db, ring),
        totp_sessions(db),
        user_sessions(db),
        user_requests(db),
        ldap_configs(db),
        ldap_sync(db),
        maintenance_logs(db),
        audit(db),
        radius_clients(db),
        radius_sessions(db),
        login_events(db),
        message_challenges(db),
        geo(db),
        auth_records(db),
        saml_configs(db),
        settings(db, ring),
        installation(db) {}
  // Copying is refused. Every member holds a reference to the same handle, and a copy would be a
  // second set of owners for the same tables.
  Repositories(const Repositories&) = delete;
  Repositories& operator=(const Repositories&) = delete;

  UserRepo users;
  EnterpriseRepo enterprises;
  DeviceBindingRepo device_bindings;
  PushDeviceRepo push_devices;
  PushChallengeRepo push_challenges;
  PushConfigRepo push_configs;
  // The TOTP link repository is built with only the handle, so it takes its default pending seed
  // store.
  SessionRepo totp_sessions;
  UserSessionRepo user_sessions;
  UserRequestRepo user_requests;
  LDAPConfigRepo ldap_configs;
  LDAPSyncRepo ldap_sync;
  MaintenanceLogRepo maintenance_logs;
  AuditRepo audit;
  RADIUSClientRepo radius_clients;
  RADIUSSessionRepo radius_sessions;
  LoginEventRepo login_events;
  MessageChallengeRepo message_challenges;
  GeoRepo geo;
  AuthRecordRepo auth_records;  // reads only
  SAMLConfigRepo saml_configs;
  SettingRepo settings;
  InstallationRepo installation;
};

}  // namespace korvane::repository
