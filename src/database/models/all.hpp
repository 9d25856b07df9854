#pragma once
// Every persistent record, and the order in which the migration brings their tables up to date.
#include "database/models/audit_log.hpp"
#include "database/models/auth_login_event.hpp"
#include "database/models/auth_message_challenge.hpp"
#include "database/models/country_dictionary.hpp"
#include "database/models/enterprise.hpp"
#include "database/models/geo_allowed_country.hpp"
#include "database/models/installation.hpp"
#include "database/models/ldap_config.hpp"
#include "database/models/ldap_sync_run.hpp"
#include "database/models/ldap_user_link.hpp"
#include "database/models/maintenance_notice_log.hpp"
#include "database/models/push_challenge.hpp"
#include "database/models/push_custom_config.hpp"
#include "database/models/push_device.hpp"
#include "database/models/push_device_history.hpp"
#include "database/models/radius_client.hpp"
#include "database/models/radius_session.hpp"
#include "database/models/saml_config.hpp"
#include "database/models/system_setting.hpp"
#include "database/models/totp_device_binding.hpp"
#include "database/models/totp_session.hpp"
#include "database/models/user.hpp"
#include "database/models/user_request.hpp"
#include "database/models/user_session.hpp"

#include <boost/mp11/list.hpp>

namespace korvane::database::models {

using AllRecords = boost::mp11::mp_list<
    Enterprise, User, TOTPSession, AuditLog, CountryDictionary, GeoAllowedCountry, AuthLoginEvent,
    AuthMessageChallenge, SystemSetting, LDAPConfig, RADIUSClient, RADIUSSession, SAMLConfig,
    TOTPDeviceBinding, PushDevice, PushDeviceHistory, PushChallenge, MaintenanceNoticeLog,
    PushCustomConfig, UserSession, UserRequest, LDAPSyncRun, LDAPUserLink, Installation>;

}  // namespace korvane::database::models
