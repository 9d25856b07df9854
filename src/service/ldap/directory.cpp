/*
 * Opens one libldap connection per call, configured from a Connector, and uses it either for a
 * root DSE read or for a paged subtree search; the Unbind deleter releases the session on every
 * return path. Connect sets protocol version 3, turns off referral chasing and alias
 * dereferencing, applies the timeout to connecting and to each request, sets up TLS for "ldaps" or
 * "starttls", and binds when a bind DN is given. SearchUsers walks the pages of the paged-results
 * control and copies each entry through ReadEntry into Entry values keyed by lower-cased attribute
 * names. Failures come back as invalid-kind errors whose text joins a fixed prefix with what
 * Describe reports.
 */
#include "service/ldap/directory.hpp"

#include "logger/logger.hpp"
#include "service/ldap/names.hpp"
#include "utils/strings.hpp"

#include <ldap.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace korvane::service::ldap {

namespace {

// Deleter for the connection handle, so each early return in Connect and in its callers unbinds
// and frees the session.
struct Unbind {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

// Deleter for search results; wrapping a result right away frees it even when the search call
// failed but still handed one back.
struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MsgFree>;

// What the library says about a failure: its text for the result code, and for failures of the
// connection or TLS layer (produced here, not by the server) its diagnostic, which names the
// certificate problem.
std::string Describe(LDAP* ld, int rc, bool local_diagnostic) {
  std::string text = ldap_err2string(rc);
  char* diag = nullptr;
  if (ld != nullptr &&
      ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
      diag != nullptr) {
    std::string d = utils::Trimmed(diag);
    // The option hands back a library-allocated copy, which is freed here once it has been
    // trimmed.
    ldap_memfree(diag);
    if (!d.empty()) {
      // Local failures (connect, StartTLS) append the diagnostic, cut to 200 bytes, to the
      // returned text; a server's diagnostic after a bind or search is only logged, so it never
      // reaches the caller's message.
      if (local_diagnostic) {
        if (d.size() > 200) d.resize(200);
        text += " (" + d + ")";
      } else {
        logger::L().Info("ldap server diagnostic", {{"code", rc}, {"diagnostic", d}});
      }
    }
  }
  return text;
}

Error Wrapped(std::string_view prefix, std::string text) {
  return Error::Invalid(std::string(prefix) + std::move(text));
}

// A null, empty or unreadable path counts as absent, so SetTrust falls through to the next source.
bool Readable(const char* path) { return path != nullptr && *path && ::access(path, R_OK) == 0; }

// The roots a verified connection trusts: libldap's own variable, then the OpenSSL variables
// and default bundle, so a private CA is added the way it is for the other TLS clients.
void SetTrust(LDAP* ld) {
  const char* file = std::getenv("LDAPTLS_CACERT");
  // First readable file wins: LDAPTLS_CACERT, then SSL_CERT_FILE, then OpenSSL's compiled-in
  // default bundle; a directory is added only from SSL_CERT_DIR.
  if (!Readable(file)) file = std::getenv("SSL_CERT_FILE");
  if (!Readable(file)) file = X509_get_default_cert_file();
  if (Readable(file)) ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, file);
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (Readable(dir)) ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, dir);
}

Result<Handle> Connect(const Connector& c) {
  // Checked before any library call because the port is written into the URI.
  if (c.port <= 0 || c.port > 65535) return Fail(Wrapped("连接 LDAP 服务器失败: ", "端口无效"));
  const bool v6 = c.host.find(':') != std::string::npos;
  const std::string uri = std::string(c.tls_mode == "ldaps" ? "ldaps://" : "ldap://") +
                          (v6 ? "[" + c.host + "]" : c.host) + ":" + std::to_string(c.port);
  LDAP* raw = nullptr;
  if (int rc = ldap_initialize(&raw, uri.c_str()); rc != LDAP_SUCCESS) {
    return Fail(Wrapped("连接 LDAP 服务器失败: ", ldap_err2string(rc)));
  }
  // From here the handle owns the session, so every failure return below unbinds it.
  Handle ld(raw);
  const int version = LDAP_VERSION3;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  const int deref = LDAP_DEREF_NEVER;
  ldap_set_option(raw, LDAP_OPT_DEREF, &deref);
  // The same whole-second value bounds the TCP connect (network timeout) and each synchronous
  // operation.
  const timeval tv{static_cast<time_t>(c.timeout.count()), 0};
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(raw, LDAP_OPT_TIMEOUT, &tv);
  if (c.tls_mode == "ldaps" || c.tls_mode == "starttls") {
    // skip_verify turns certificate checking off entirely; otherwise the server certificate must
    // verify against the roots SetTrust configured.
    const int require = c.skip_verify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
    if (!c.skip_verify) SetTrust(raw);
    const int client = 0;
    // A new TLS context is built after the options above are set, so this handle uses them; if it
    // cannot be created the connection attempt ends.
    if (int rc = ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &client); rc != LDAP_OPT_SUCCESS) {
      return Fail(Wrapped("连接 LDAP 服务器失败: ", "TLS 初始化失败"));
    }
  }
  // Opening the connection now makes connection and certificate errors show up here, with the
  // local diagnostic, rather than at the first request.
  if (int rc = ldap_connect(raw); rc != LDAP_SUCCESS) {
    return Fail(Wrapped("连接 LDAP 服务器失败: ", Describe(raw, rc, true)));
  }
  if (c.tls_mode == "starttls") {
    // The upgrade happens before any bind, so a bind password is only sent over the TLS session.
    if (int rc = ldap_start_tls_s(raw, nullptr, nullptr); rc != LDAP_SUCCESS) {
      return Fail(Wrapped("LDAP StartTLS 失败: ", Describe(raw, rc, true)));
    }
  }
  // With no bind DN the connection stays anonymous.
  if (!c.bind_dn.empty()) {
    // An empty password would make a simple bind anonymous and "succeed".
    if (c.bind_pass.empty()) return Fail(Wrapped("LDAP 绑定认证失败: ", "绑定密码为空"));
    // The credential points into bind_pass without a copy; c is held by reference for the whole
    // call, so the buffer outlives the bind.
    berval cred{static_cast<ber_len_t>(c.bind_pass.size()), const_cast<char*>(c.bind_pass.data())};
    if (int rc = ldap_sasl_bind_s(raw, c.bind_dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                                  nullptr);
        rc != LDAP_SUCCESS) {
      // Server-side failure: the diagnostic is logged, not shown.
      return Fail(Wrapped("LDAP 绑定认证失败: ", Describe(raw, rc, false)));
    }
  }
  return ld;
}

// Copies one result entry: its DN and each attribute's values as length-counted strings (taken
// from bv_len, so embedded NUL bytes survive); attributes differing only in case merge under one
// lower-cased key.
Entry ReadEntry(LDAP* ld, LDAPMessage* e) {
  Entry out;
  if (char* dn = ldap_get_dn(ld, e)) {
    out.dn = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
       a = ldap_next_attribute(ld, e, ber)) {
    // operator[] creates the key even when no values come back, so such an attribute appears with
    // an empty list.
    auto& values = out.attrs[AsciiLower(a)];
    if (berval** vals = ldap_get_values_len(ld, e, a)) {
      for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
      ldap_value_free_len(vals);
    }
    ldap_memfree(a);
  }
  // Freed with 0 because its buffer belongs to the message, which the caller's Message wrapper
  // frees.
  if (ber != nullptr) ber_free(ber, 0);
  return out;
}

// The attribute list as the library wants it: NUL-terminated array of C strings.
std::vector<char*> AttrArray(const std::vector<std::string>& names) {
  std::vector<char*> out;
  for (const auto& n : names) out.push_back(const_cast<char*>(n.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The lookup lower-cases the requested name to match the keys ReadEntry stored, e.g.
// First("displayName") finds "displayname".
std::string Entry::First(std::string_view attr) const {
  auto it = attrs.find(AsciiLower(attr));
  if (it == attrs.end() || it->second.empty()) return {};
  return utils::Trimmed(it->second.front());
}

// Success means the connection, TLS and any bind worked and the server answered a base-scope read
// of namingContexts on the root DSE, with a size limit of 1.
Status TestConnection(const Connector& c) {
  auto ld = Connect(c);
  if (!ld) return Fail(ld.error());
  std::vector<std::string> names{"namingContexts"};
  auto attrs = AttrArray(names);
  timeval tv{static_cast<time_t>(c.timeout.count()), 0};
  LDAPMessage* raw = nullptr;
  const int rc = ldap_search_ext_s(ld->get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs.data(),
                                   0, nullptr, nullptr, &tv, 1, &raw);
  // Wrapped before the result code is checked so a result returned alongside an error is still
  // freed.
  Message res(raw);
  if (rc != LDAP_SUCCESS) {
    return Fail(Wrapped("LDAP 搜索测试失败: ", Describe(ld->get(), rc, false)));
  }
  return {};
}

Result<std::vector<Entry>> SearchUsers(const Connector& c, const std::string& base_dn,
                                       const std::string& filter,
                                       const std::vector<std::string>& attributes,
                                       SearchOptions options) {
  auto ld = Connect(c);
  if (!ld) return Fail(ld.error());
  LDAP* raw = ld->get();
  auto attrs = AttrArray(attributes);
  timeval tv{static_cast<time_t>(c.timeout.count()), 0};
  // E.g. limit 0 gives cap 200,000 and pages of 500; limit 30 gives cap 30 and pages of min(500,
  // 30) = 30, so the first page need not bring more than wanted.
  const size_t cap = options.limit > 0 ? std::min(options.limit, kMaxEntries) : kMaxEntries;
  int page_size = options.page_size;
  if (options.limit > 0) page_size = static_cast<int>(std::min<size_t>(page_size, cap));

  std::vector<Entry> out;
  berval cookie{0, nullptr};
  // The cookie is allocated by the library when a page response is parsed; it is freed before
  // being replaced and on every exit from the loop.
  auto free_cookie = [&] {
    if (cookie.bv_val != nullptr) ber_memfree(cookie.bv_val);
    cookie = {0, nullptr};
  };
  for (;;) {
    LDAPControl* page = nullptr;
    if (int rc =
            ldap_create_page_control(raw, page_size, cookie.bv_val ? &cookie : nullptr, 0, &page);
        rc != LDAP_SUCCESS) {
      free_cookie();
      return Fail(Error::Invalid(ldap_err2string(rc)));
    }
    LDAPControl* controls[] = {page, nullptr};
    LDAPMessage* msg = nullptr;
    int rc = ldap_search_ext_s(raw, base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                               attrs.data(), 0, controls, nullptr, &tv, LDAP_NO_LIMIT, &msg);
    ldap_control_free(page);
    Message res(msg);
    if (res) {
      for (LDAPMessage* e = ldap_first_entry(raw, res.get()); e != nullptr;
           e = ldap_next_entry(raw, e)) {
        // Entries past the cap are not copied, though the rest of the page is still walked.
        if (out.size() < cap) out.push_back(ReadEntry(raw, e));
      }
    }
    // With a limit, reaching the cap ends the search here with the entries gathered, before the
    // result code is looked at.
    if (options.limit > 0 && out.size() >= cap) break;
    if (rc != LDAP_SUCCESS) {
      free_cookie();
      // A size limit without paging would leave people out: never a partial list.
      return Fail(Error::Invalid(Describe(raw, rc, false)));
    }
    // Without a limit, reaching kMaxEntries is an error rather than a cut-off list.
    if (out.size() >= cap) {
      free_cookie();
      return Fail(Error::Invalid("目录条目过多"));
    }
    LDAPControl** returned = nullptr;
    int err = LDAP_SUCCESS;
    // The last argument 0 leaves the message owned by res.
    if (res) ldap_parse_result(raw, res.get(), &err, nullptr, nullptr, nullptr, &returned, 0);
    free_cookie();
    // The paged-results response control carries the cookie for the next page; an empty cookie
    // marks the last page.
    LDAPControl* pr = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
    ber_int_t estimate = 0;
    if (pr != nullptr) ldap_parse_pageresponse_control(raw, pr, &estimate, &cookie);
    if (returned != nullptr) ldap_controls_free(returned);
    // Without the control (a server that does not page) the one answer was everything.
    if (cookie.bv_val == nullptr || cookie.bv_len == 0) break;
  }
  // Normal exit after the last page: releases whatever cookie remains.
  free_cookie();
  return out;
}

}  // namespace korvane::service::ldap
