/*
 * Runs the service provider's sign-on for the single enterprise `kEnterpriseID`: it stores its
 * configuration, seals the provider's keys, publishes metadata, sends browsers to the identity
 * provider and takes their posted Responses. `StartLogin` records a random request ID as a marker
 * row in the audit table before it returns the redirect. `Consume` passes a post to
 * `ConsumeChecked`, which decodes it and calls `ReadAndVerify`, `CheckTimes`, `CheckReplay` and
 * `ResolveUser` in that order. It then writes the markers through `ConsumeSSOLogin` and lets
 * `Bootstrap` choose what the browser receives. The audit rows act as the store of issued and used
 * IDs, read by action name, and `clock_` gives every time check its "now".
 */
#include "service/saml/sso_service.hpp"

#include "logger/logger.hpp"
#include "service/saml/sp.hpp"
#include "tlsutil/certs.hpp"
#include "utils/encoding.hpp"
#include "utils/random.hpp"
#include "utils/strings.hpp"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>

namespace korvane::service::saml {

using database::models::SAMLConfig;
using database::models::User;
using namespace std::chrono_literals;

namespace {

// Built from the caller's base URL on every call, so metadata, the AuthnRequest and the Recipient
// check all use one string: base_url "B" gives "B/saml/acs".
std::string ACSURL(const Caller& c) { return c.base_url + "/saml/acs"; }

// Gives an empty string when the base URL does not parse or has no host, and `NewKeyPair` then
// falls back to a fixed common name.
std::string HostOf(std::string_view base_url) {
  auto u = boost::urls::parse_uri(base_url);
  if (!u || u->host().empty()) return "";
  return std::string(u->host());
}

// Makes the provider's self-signed signing pair, named after the server's host; a generation
// failure keeps its cause but shows administrators a fixed text.
Result<tlsutil::Generated> NewKeyPair(std::string_view base_url) {
  std::string cn = HostOf(base_url);
  if (cn.empty()) cn = "Korvane SP";
  auto pair = tlsutil::GenerateSelfSignedSigner(cn, "Korvane");
  if (!pair) return Fail(pair.error().Shown("生成 SP 证书失败"));
  return pair;
}

// A blank or whitespace-only `a` gives `b`; any other `a` is returned as it was written, not
// trimmed.
std::string FirstNonEmpty(std::string_view a, std::string_view b) {
  return std::string(utils::TrimSpace(a).empty() ? b : a);
}

// Only `shown` reaches the administrator; the cause's description goes into the hidden detail,
// which `Consume` logs.
Error Internal(std::string shown, const Error& cause) {
  return Error::Hidden(ErrorKind::internal, std::move(shown), cause.Describe());
}

// The same mailbox: the local part as written (a receiving server may tell cases apart there),
// the domain without regard to ASCII case (domain names have none). Only A-Z are folded, so no
// other character, and no look-alike of another domain, is ever merged. Anything that is not one
// "@" between two non-empty parts matches nothing.
bool SameMailbox(std::string_view a, std::string_view b) {
  a = utils::TrimSpace(a);
  b = utils::TrimSpace(b);
  const auto at_a = a.find('@'), at_b = b.find('@');
  if (at_a == std::string_view::npos || at_a == 0 || at_a + 1 >= a.size() ||
      a.find('@', at_a + 1) != std::string_view::npos || at_b != at_a || a.size() != b.size() ||
      a.substr(0, at_a) != b.substr(0, at_b)) {
    return false;
  }
  // The equal "@" index and equal length let the domains be compared index by index. A second "@"
  // in `b` meets a letter in `a` and fails there.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = at_a + 1; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Longer-lived assertions would widen the window in which a stolen one can be posted.
constexpr int64_t kMaxAssertionLifetime = 24 * 60 * 60;

// 0 or a negative value gives 300 seconds; 100000 is cut to 86400; 600 stays 600.
int64_t EffectiveLifetime(int64_t stored) {
  if (stored < 1) return 300;
  return std::min(stored, kMaxAssertionLifetime);
}

// Allows 120 seconds of clock skew into the future and lifetime plus 60 seconds into the past.
// With lifetime 300, an instant 360 seconds old passes and one 361 seconds old is refused.
Status CheckInstant(std::string_view text, std::string_view label, TimePoint now,
                    int64_t lifetime) {
  const std::string l(label);
  if (utils::TrimSpace(text).empty()) return Fail(Error::Invalid(l + " IssueInstant 缺失"));
  auto t = ParseSAMLTime(text);
  if (!t) return Fail(Error::Invalid(l + " IssueInstant 无效"));
  if (*t > now + 120s) return Fail(Error::Invalid(l + " IssueInstant 超前"));
  const auto max_age = std::chrono::seconds(EffectiveLifetime(lifetime) + 60);
  if (*t < now - max_age) return Fail(Error::Invalid(l + " IssueInstant 超时"));
  return {};
}

}  // namespace

SSOService::SSOService(repository::SAMLConfigRepo& configs, repository::AuditRepo& audit_rows,
                       repository::UserRepo& users, auth::AuthService& auth,
                       const audit::Service& audit, const crypto::KeyRing& ring, const Clock& clock)
    : configs_(configs),
      audit_rows_(audit_rows),
      users_(users),
      auth_(auth),
      audit_(audit),
      ring_(ring),
      clock_(clock) {}

// A missing row is not an error here: it gives an empty optional. Other repository errors pass
// through unwrapped, and each caller chooses its own text.
Result<std::optional<SAMLConfig>> SSOService::Load() {
  auto cfg = configs_.GetByEnterpriseID(kEnterpriseID);
  if (!cfg) {
    if (cfg.error().IsNotFound()) return std::optional<SAMLConfig>{};
    return Fail(cfg.error());
  }
  return std::optional<SAMLConfig>(std::move(*cfg));
}

// The certificate is checked before anything is read or written, so a rejected certificate leaves
// the stored configuration as it was. A non-blank NameID format is stored as sent, untrimmed,
// while the IdP fields are trimmed.
Result<SAMLConfig> SSOService::Save(const ConfigInput& in, const Caller& caller) {
  if (auto st = CheckIdPCertificate(in.idp_certificate, clock_.Now()); !st) {
    return Fail(st.error());
  }
  auto stored = configs_.GetByEnterpriseID(kEnterpriseID);
  if (!stored && !stored.error().IsNotFound())
    return Fail(Internal("读取配置失败", stored.error()));
  const bool create = !stored;
  // Starting from the stored row keeps the fields the form does not carry (SP entity ID,
  // certificate, sealed key) across updates.
  SAMLConfig cfg = create ? SAMLConfig{} : *stored;
  cfg.IDPEntityID = utils::Trimmed(in.idp_entity_id);
  cfg.IDPSSOURL = utils::Trimmed(in.idp_sso_url);
  cfg.IDPSLOURL = utils::Trimmed(in.idp_slo_url);
  cfg.IDPCertificate = utils::Trimmed(in.idp_certificate);
  cfg.NameIDFormat = utils::TrimSpace(in.name_id_format).empty() ? std::string(kDefaultNameIDFormat)
                                                                 : std::string(in.name_id_format);
  cfg.AssertionLifetime = EffectiveLifetime(in.assertion_lifetime);
  cfg.SignAuthnRequest = in.sign_authn_request;
  cfg.RequireSignedResp = in.require_signed_response;
  cfg.RequireSignedAsrt = in.require_signed_assertion;
  cfg.EncryptAssertion = in.encrypt_assertion;
  cfg.EnableSLO = in.enable_slo;
  cfg.AutoCreateUser = in.auto_create_user;
  cfg.Status = in.enabled ? 1 : 0;
  // Only a first save makes a key pair and fixes the SP entity ID from the current base URL. The
  // key is sealed by `ring_` before storage, and any failure here returns before `Create`.
  if (create) {
    auto pair = NewKeyPair(caller.base_url);
    if (!pair) return Fail(pair.error());
    auto sealed = ring_.Seal(pair->KeyPEM);
    if (!sealed) return Fail(Internal("生成 SP 证书失败", sealed.error()));
    cfg.EnterpriseID = kEnterpriseID;
    cfg.SPEntityID = caller.base_url + "/saml/metadata";
    cfg.SPCertificate = pair->CertPEM;
    cfg.SPPrivateKey = *sealed;
    if (auto st = configs_.Create(cfg); !st) return Fail(Internal("创建配置失败", st.error()));
  } else if (auto st = configs_.Update(cfg); !st) {
    return Fail(Internal("更新配置失败", st.error()));
  }
  return cfg;
}

Status SSOService::Delete() {
  if (auto st = configs_.DeleteByEnterpriseID(kEnterpriseID); !st) {
    return Fail(Internal("删除配置失败", st.error()));
  }
  return {};
}

// Replaces the certificate and sealed key but keeps the entity ID. The new PEM is returned so it
// can be given to the identity provider, and the audit entry (user 0) is written only after the
// update succeeds.
Result<std::string> SSOService::RegenerateCertificate(const Caller& caller) {
  auto cfg = configs_.GetByEnterpriseID(kEnterpriseID);
  if (!cfg) {
    if (cfg.error().IsNotFound()) return Fail(Error::NotFound("SAML未配置"));
    return Fail(Internal("读取配置失败", cfg.error()));
  }
  auto pair = NewKeyPair(caller.base_url);
  if (!pair) return Fail(pair.error());
  auto sealed = ring_.Seal(pair->KeyPEM);
  if (!sealed) return Fail(Internal("生成 SP 证书失败", sealed.error()));
  cfg->SPCertificate = pair->CertPEM;
  cfg->SPPrivateKey = *sealed;
  if (auto st = configs_.Update(*cfg); !st) return Fail(Internal("保存证书失败", st.error()));
  audit_.Log(kEnterpriseID, 0, "saml_cert_regenerate", "success", caller.client_ip,
             caller.user_agent, "重新生成 SAML SP 证书");
  return pair->CertPEM;
}

// Checks the stored values without contacting the identity provider, and stops at the first
// problem it finds.
Status SSOService::TestConnection() {
  auto loaded = Load();
  if (!loaded) return Fail(Internal("读取配置失败", loaded.error()));
  if (!*loaded) return Fail(Error::Invalid("SAML未配置"));
  const SAMLConfig& cfg = **loaded;
  if (utils::TrimSpace(cfg.IDPEntityID).empty() || utils::TrimSpace(cfg.IDPSSOURL).empty()) {
    return Fail(Error::Invalid("IdP 配置不完整"));
  }
  auto url = boost::urls::parse_uri_reference(utils::TrimSpace(cfg.IDPSSOURL));
  // An absolute address needs a host and a relative one must start with "/": "idp/sso" is refused,
  // "/sso" passes.
  if (!url || (url->has_scheme() ? url->host().empty() : !url->path().starts_with("/"))) {
    return Fail(Error::Invalid("IdP SSO URL 无效"));
  }
  // A quick text check, so that input that is not PEM at all gets its own message before
  // `CheckIdPCertificate` decodes it.
  if (cfg.IDPCertificate.find("BEGIN CERTIFICATE") == std::string::npos) {
    return Fail(Error::Invalid("IdP 证书格式无效"));
  }
  return CheckIdPCertificate(cfg.IDPCertificate, clock_.Now());
}

// The ACS address comes from the caller, so the metadata names the address it was fetched through,
// while the entity ID stays the one fixed at creation.
Result<std::string> SSOService::Metadata(const Caller& caller) {
  auto loaded = Load();
  if (!loaded) return Fail(Internal("读取配置失败", loaded.error()));
  if (!*loaded) return Fail(Error::NotFound("SAML未配置"));
  const SAMLConfig& cfg = **loaded;
  // Requests go out unsigned, and the metadata says so whatever the stored flag holds.
  return BuildSPMetadata(
      {cfg.SPEntityID, false, cfg.SPCertificate,
       cfg.NameIDFormat.empty() ? std::string(kDefaultNameIDFormat) : cfg.NameIDFormat,
       ACSURL(caller)});
}

Result<LoginRedirect> SSOService::StartLogin(const Caller& caller, std::string_view return_to) {
  auto loaded = Load();
  if (!loaded) return Fail(Internal("读取配置失败", loaded.error()));
  // A stored but disabled configuration gives the same refusal as no configuration.
  if (!*loaded || (*loaded)->Status != 1) return Fail(Error::Invalid("SAML SSO 未配置"));
  const SAMLConfig& cfg = **loaded;
  const TimePoint now = clock_.Now();
  // Markers of requests that can no longer be answered only slow the replay checks down.
  if (auto swept = audit_rows_.SweepSSORequestMarkers(kEnterpriseID, now - kRequestLifetime);
      !swept) {
    // A failed sweep is only logged; the sign-on goes ahead.
    logger::L().Warn("saml request markers not swept", {{"error", swept.error().Describe()}});
  }
  // The ID is what binds a Response to this browser: it must not be guessable.
  auto random = utils::RandomBytes(20);
  if (!random) return Fail(Internal("生成 SAML 请求失败", random.error()));
  LoginRedirect out;
  // 20 random bytes give 40 hex characters, so every ID is "REQ-" plus 40 characters, 44 in all.
  out.request_id = "REQ-" + utils::HexEncode(*random);
  auto encoded = DeflateAndEncode(
      BuildAuthnRequest(out.request_id, now, ACSURL(caller), cfg.IDPSSOURL, cfg.SPEntityID));
  if (!encoded) return Fail(Internal("生成 SAML 请求失败", encoded.error()));
  // This row is the "saml_request_issue" marker that `CheckReplay` looks up by the request ID held
  // in Detail; it is written before the URL is returned, so every redirect handed out has one.
  database::models::AuditLog marker;
  marker.EnterpriseID = kEnterpriseID;
  marker.Action = "saml_request_issue";
  marker.Result = "success";
  marker.Detail = out.request_id;
  if (auto st = audit_rows_.Create(marker); !st) {
    return Fail(Internal("记录 SAML 请求失败", st.error()));
  }
  // An empty return_to becomes "/index.html" and is then sanitized like any other value.
  const std::string relay = SanitizeRelayState(return_to.empty() ? kDefaultRelayState : return_to);
  out.url = RedirectURL(cfg.IDPSSOURL, *encoded, relay);
  audit_.Log(kEnterpriseID, 0, "saml_sso_start", "success", caller.client_ip, caller.user_agent,
             "发起 SAML SSO 登录");
  return out;
}

// `enterprise` and `user` start as the enterprise and 0, and `ResolveUser` fills them once the
// user is known, so later failures are audited against that user.
Result<std::string> SSOService::Consume(std::string_view saml_response,
                                        std::string_view relay_state,
                                        std::string_view bound_request, const Caller& caller) {
  int64_t enterprise = kEnterpriseID, user = 0;
  auto page = ConsumeChecked(saml_response, relay_state, bound_request, caller, enterprise, user);
  // Only the exact not-configured text from `ConsumeChecked` is left out of the audit. A
  // configuration that exists but is disabled uses other words, so those attempts are audited.
  if (!page && !page.error().message.empty() && page.error().message != "SAML SSO 未配置") {
    // Only errors that carry a hidden detail are logged; the shown message alone adds nothing to
    // the log.
    if (!page.error().detail.empty()) {
      logger::L().Warn("saml sign-on failed", {{"error", page.error().Describe()}});
    }
    const Error& e = page.error();
    // A refusal's detail names what was wrong with the Response; an internal one may hold
    // library or database text and stays in the log.
    const std::string& said =
        e.kind == ErrorKind::invalid && !e.detail.empty() ? e.detail : e.message;
    audit_.Log(enterprise, user, "saml_sso_failed", "failed", caller.client_ip, caller.user_agent,
               said);
  }
  return page;
}

// The two out-parameters are written only by `ResolveUser`, which is why `Consume` passes them in
// by reference.
Result<std::string> SSOService::ConsumeChecked(std::string_view saml_response,
                                               std::string_view relay_state,
                                               std::string_view bound_request, const Caller& caller,
                                               int64_t& audit_enterprise, int64_t& audit_user) {
  auto loaded = Load();
  if (!loaded) return Fail(Internal("读取配置失败", loaded.error()));
  if (!*loaded) return Fail(Error::Invalid("SAML SSO 未配置"));
  const SAMLConfig& cfg = **loaded;
  // Switching sign-on off stops it at once, also for requests issued while it was on.
  if (cfg.Status != 1) return Fail(Error::Invalid("SAML 单点登录未启用"));
  if (utils::TrimSpace(saml_response).empty()) return Fail(Error::Invalid("缺少 SAMLResponse"));
  // Removes the CR, LF, space and tab that form posts may wrap the value with; any other character
  // is left for the base64 decoder to reject.
  std::string compact;
  for (char c : saml_response) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact.push_back(c);
  }
  auto xml = utils::Base64Decode(compact);
  if (!xml) {
    return Fail(
        Error::Hidden(ErrorKind::invalid, "SAMLResponse 无效", "SAMLResponse Base64 解析失败"));
  }
  // Computed once, so the signature check and the Recipient check compare against the same
  // address.
  const std::string acs = ACSURL(caller);
  auto r = ReadAndVerify(*xml, {cfg.IDPEntityID, cfg.IDPCertificate, acs, cfg.RequireSignedResp,
                                cfg.RequireSignedAsrt});
  if (!r) return Fail(r.error());
  if (auto st = CheckTimes(*r, cfg, acs); !st) return Fail(st.error());
  // These reads only refuse early, before `ResolveUser` creates or updates a user; the check that
  // counts is the one in `ConsumeSSOLogin` below.
  if (auto st = CheckReplay(*r, bound_request); !st) return Fail(st.error());
  if (r->name_id.empty()) return Fail(Error::Invalid("SAML NameID 缺失"));

  auto u = ResolveUser(*r, cfg, audit_enterprise, audit_user);
  if (!u) return Fail(u.error());

  // The markers are written, under one lock with their checks, before anything is handed out:
  // of two posts of one Response only one gets tokens, and no login is recorded for the other.
  auto clash = audit_rows_.ConsumeSSOLogin({u->EnterpriseID, u->ID, r->assertion_id, r->id,
                                            r->in_response_to, clock_.Now() - kRequestLifetime});
  if (!clash) return Fail(Internal("记录 SAML 断言失败", clash.error()));
  // Each clash gets the same text that `CheckReplay` uses for that case, so a post sees one
  // message whichever of the two paths stops it.
  switch (*clash) {
    case repository::SSOMarkerClash::none:
      break;
    case repository::SSOMarkerClash::assertion_used:
      return Fail(Error::Invalid("SAML Assertion 已被使用"));
    case repository::SSOMarkerClash::response_used:
      return Fail(Error::Invalid("SAML Response 已被使用"));
    case repository::SSOMarkerClash::request_unknown:
      return Fail(Error::Invalid("SAML InResponseTo 未匹配到已发起请求"));
    case repository::SSOMarkerClash::request_consumed:
      return Fail(Error::Invalid("SAML InResponseTo 对应请求已被消费"));
  }
  auto page = Bootstrap(*u, relay_state, caller);
  if (!page) return Fail(page.error());
  audit_.Log(u->EnterpriseID, u->ID, "saml_sso_success", "success", caller.client_ip,
             caller.user_agent, "SAML 登录成功");
  return page;
}

// Both IssueInstants must pass `CheckInstant`. An absent or unparsable NotBefore or NotOnOrAfter
// is skipped, not refused.
Status SSOService::CheckTimes(const VerifiedResponse& r, const SAMLConfig& cfg,
                              std::string_view acs_url) {
  const TimePoint now = clock_.Now();
  if (auto st = CheckInstant(r.assertion_issue_instant, "Assertion", now, cfg.AssertionLifetime);
      !st) {
    return st;
  }
  if (auto st = CheckInstant(r.issue_instant, "SAML Response", now, cfg.AssertionLifetime); !st) {
    return st;
  }
  // NotBefore gets 60 seconds of skew: a value 60 seconds ahead passes and one 61 seconds ahead is
  // refused. NotOnOrAfter gets none.
  if (auto nb = ParseSAMLTime(r.not_before); nb && now < *nb - 60s) {
    return Fail(Error::Invalid("Assertion 尚未生效"));
  }
  if (auto na = ParseSAMLTime(r.not_on_or_after); na && now >= *na) {
    return Fail(Error::Invalid("Assertion 已过期"));
  }
  if (r.confirmations.empty()) return Fail(Error::Invalid("Assertion SubjectConfirmation 缺失"));
  bool acceptable = false;
  // An empty Recipient or InResponseTo does not disqualify a confirmation, but a NotOnOrAfter that
  // is present must parse and lie in the future. One acceptable confirmation is enough.
  for (const auto& sc : r.confirmations) {
    if (!sc.recipient.empty() && sc.recipient != acs_url) continue;
    if (!sc.in_response_to.empty() && sc.in_response_to != r.in_response_to) continue;
    if (!sc.not_on_or_after.empty()) {
      auto t = ParseSAMLTime(sc.not_on_or_after);
      if (!t || !(*t > now)) continue;
    }
    acceptable = true;
    break;
  }
  if (!acceptable) return Fail(Error::Invalid("Assertion SubjectConfirmation 无效"));
  const std::string sp = utils::Trimmed(cfg.SPEntityID);
  // The audience is checked only when the assertion carries a restriction and an SP entity ID is
  // stored; each audience is trimmed first.
  if (!sp.empty() && r.has_audience_restriction) {
    bool found = false;
    for (const auto& a : r.audiences) found = found || utils::TrimSpace(a) == sp;
    if (!found) return Fail(Error::Invalid("SAML Audience 不匹配"));
  }
  return {};
}

Status SSOService::CheckReplay(const VerifiedResponse& r, std::string_view bound_request) {
  struct Check {
    const char* action;
    const std::string& value;
    // true refuses when the marker exists (already used); false refuses when it is missing (never
    // issued).
    bool refuse_when;
    const char* refused;
    const char* failed;
  };
  const Check checks[] = {
      {"saml_assertion_accept", r.assertion_id, true, "SAML Assertion 已被使用",
       "检查 SAML Assertion 失败"},
      {"saml_response_accept", r.id, true, "SAML Response 已被使用", "检查 SAML Response 失败"},
      {"saml_request_issue", r.in_response_to, false, "SAML InResponseTo 未匹配到已发起请求",
       "检查 SAML AuthnRequest 失败"},
      {"saml_request_consume", r.in_response_to, true, "SAML InResponseTo 对应请求已被消费",
       "检查 SAML AuthnRequest 消费状态失败"},
  };
  // Runs in table order (assertion, response, issued request, consumed request) and stops at the
  // first refusal or lookup error.
  for (const auto& c : checks) {
    auto found = audit_rows_.HasMarker(c.action, c.value);
    if (!found) return Fail(Internal(c.failed, found.error()));
    if (*found == c.refuse_when) return Fail(Error::Invalid(c.refused));
  }
  // A Response is taken only from the browser that started its request: a Response obtained
  // elsewhere and posted through another person's browser is refused.
  if (bound_request != r.in_response_to) {
    return Fail(Error::Invalid("SAML InResponseTo 与当前浏览器发起的请求不一致"));
  }
  return {};
}

Result<User> SSOService::ResolveUser(const VerifiedResponse& r, const SAMLConfig& cfg,
                                     int64_t& audit_enterprise, int64_t& audit_user) {
  // Attribute keys such as "display_name", "email" and "role" are read from the map as
  // `DeriveUsername` and the sign-on expect them.
  const std::string username = DeriveUsername(r.attributes, r.name_id);
  if (username.empty()) return Fail(Error::Unauthorized("无法从 SAML 断言解析用户名"));
  auto attr = [&](const char* k) {
    auto it = r.attributes.find(k);
    return it == r.attributes.end() ? std::string() : it->second;
  };
  const std::string display = FirstNonEmpty(attr("display_name"), username);
  const std::string email = FirstNonEmpty(attr("email"), r.name_id);
  const std::string role = GrantedRole(attr("role"));
  auto found = users_.GetByUsername(kEnterpriseID, username);
  if (!found && !found.error().IsNotFound()) return Fail(Internal("读取用户失败", found.error()));
  // A new user is created only with `AutoCreateUser` set, and takes the asserted role as filtered
  // by `GrantedRole`.
  if (!found) {
    if (!cfg.AutoCreateUser) return Fail(Error::Unauthorized("用户不存在且未启用自动创建"));
    User u;
    u.EnterpriseID = kEnterpriseID;
    u.Username = username;
    u.DisplayName = display;
    u.Email = email;
    u.Role = role;
    u.Status = 1;
    if (auto st = users_.Create(u); !st) {
      return Fail(
          Error::Hidden(ErrorKind::unauthorized, "自动创建用户失败", st.error().Describe()));
    }
    // Set as soon as the user exists, so failures after this point are audited under that user.
    audit_enterprise = u.EnterpriseID;
    audit_user = u.ID;
    return u;
  }
  User u = std::move(*found);
  audit_enterprise = u.EnterpriseID;
  audit_user = u.ID;
  // The user name may come from an address cut at "@" or from any attribute the identity
  // provider sends: an administrator is reached only with the address on record, whole.
  if (u.Role == "super_admin" || u.Role == "admin") {
    const std::string sent = attr("email");
    const std::string& asserted = sent.empty() ? r.name_id : sent;
    if (utils::TrimSpace(u.Email).empty() || !SameMailbox(asserted, u.Email)) {
      return Fail(Error::Forbidden("SSO 账号与本地管理员账号不匹配"));
    }
  }
  // Checked after the admin match, so a mismatched claim on a disabled admin is refused as a
  // mismatch.
  if (u.Status == 0) return Fail(Error::Unauthorized("用户已禁用"));
  std::map<std::string, database::Param> fields = {{"display_name", database::Arg(display)},
                                                   {"email", database::Arg(email)}};
  // The role is written only when the stored one is empty, so an identity provider cannot change a
  // role that is already set; display name and e-mail are overwritten on every sign-in.
  if (u.Role.empty()) fields["role"] = database::Arg(role);
  if (auto st = users_.UpdateFields(u.ID, fields); !st) {
    return Fail(Error::Hidden(ErrorKind::unauthorized, "更新用户资料失败", st.error().Describe()));
  }
  u.DisplayName = display;
  u.Email = email;
  if (u.Role.empty()) u.Role = role;
  return u;
}

// Produces one of three pages, all sent to "/login.html?sso=1": "totp" with a temporary token,
// "bind" with an enrolment token and secret, or "success" with full tokens. Only the success path
// records a login and passes on the relay state.
Result<std::string> SSOService::Bootstrap(const User& u, std::string_view relay_state,
                                          const Caller& caller) {
  const jwt::Subject who{u.ID, u.EnterpriseID, u.Username, u.Role};
  boost::json::object state{{"username", u.Username},
                            {"display_name", FirstNonEmpty(u.DisplayName, u.Username)}};
  auto totp = auth_.CheckTOTPRequired(u.ID);
  if (!totp) return Fail(Internal("检查 TOTP 状态失败", totp.error()));
  if (*totp) {
    auto temp = auth_.GenerateTempToken(who);
    if (!temp) return Fail(Internal("生成临时 Token 失败", temp.error()));
    state["mode"] = "totp";
    state["temp_token"] = *temp;
    return BootstrapPage(state, "/login.html?sso=1");
  }
  std::map<std::string, std::string> extras;
  // The base URL goes into the enrolment setup only when the caller has one.
  if (!caller.base_url.empty()) extras["server_base_url"] = caller.base_url;
  auto pending = auth_.GetPendingBindSetup(u.ID, u.Username, extras);
  if (!pending) return Fail(Internal("检查绑定状态失败", pending.error()));
  std::optional<auth::BindSetup> setup = *pending;
  // A pending enrolment comes first; `BeginFirstBind` runs only when none is pending and
  // `CheckRequiresBind` says one is needed.
  if (!setup) {
    auto needs = auth_.CheckRequiresBind(u.ID);
    if (!needs) return Fail(Internal("检查绑定状态失败", needs.error()));
    if (*needs) {
      auto fresh = auth_.BeginFirstBind(u.ID, u.Username, extras);
      if (!fresh) return Fail(Internal("生成 TOTP 密钥失败", fresh.error()));
      setup = *fresh;
    }
  }
  if (setup) {
    // Like the password sign-in, the token handed out before binding opens the enrolment
    // routes only.
    auto token = auth_.GenerateEnrolToken(who);
    if (!token) return Fail(Internal("生成访问 Token 失败", token.error()));
    state["mode"] = "bind";
    state["access_token"] = *token;
    state["totp_secret"] = setup->secret;
    state["qr_code"] = setup->qr_code;
    return BootstrapPage(state, "/login.html?sso=1");
  }
  auto tokens = auth_.GenerateTokens(who);
  if (!tokens) return Fail(Internal("生成 Token 失败", tokens.error()));
  auth_.RecordLoginSuccess(u.ID, u.EnterpriseID, caller.client_ip, caller.user_agent);
  state["mode"] = "success";
  state["access_token"] = tokens->access_token;
  state["refresh_token"] = tokens->refresh_token;
  // The login page stores the tokens, then moves on to the page the sign-on started from.
  state["return_to"] = SanitizeRelayState(relay_state);
  return BootstrapPage(state, "/login.html?sso=1");
}

}  // namespace korvane::service::saml
