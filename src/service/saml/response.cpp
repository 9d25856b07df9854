/*
 * Parses an identity provider's SAML Response with libxml2 and checks its signatures with xmlsec.
 * ReadAndVerify sets up the libraries once and parses without network access or a document type.
 * It then checks the shape: one Assertion directly under the Response, and signatures only as
 * direct children of those two. It compares the Response fields with the policy and registers the
 * two IDs. Next, CheckProfile checks each signature's algorithms, reference and certificate, and
 * Verify checks it cryptographically. Only after that are the subject, conditions and attributes
 * read from the Assertion. The small helpers find elements by exact namespace URI and local name.
 */
#include "service/saml/response.hpp"

#include "service/saml/sp.hpp"
#include "utils/strings.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvane::service::saml {

namespace {

constexpr const char* kProtocolNS = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr const char* kAssertionNS = "urn:oasis:names:tc:SAML:2.0:assertion";
constexpr const char* kDSigNS = "http://www.w3.org/2000/09/xmldsig#";

// Allow lists. A signature naming any other algorithm is refused by CheckProfile before xmlsec is
// reached.
constexpr std::array kSignatureMethods = {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                                          "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512"};
constexpr std::array kCanonicalisations = {"http://www.w3.org/2001/10/xml-exc-c14n#",
                                           "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"};
constexpr std::array kDigests = {"http://www.w3.org/2001/04/xmlenc#sha256",
                                 "http://www.w3.org/2001/04/xmlenc#sha512"};
constexpr const char* kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// Surrounding white space in the attribute value is ignored; otherwise the URI must match exactly.
template <size_t N>
bool OneOf(std::string_view v, const std::array<const char*, N>& allowed) {
  v = utils::TrimSpace(v);
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

Error Refuse(std::string text) { return Error::Invalid(std::move(text)); }

// Only the first "%s" is replaced; a pattern without one is returned unchanged.
std::string Subst(std::string_view pattern, std::string_view e) {
  std::string out(pattern);
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, e);
  return out;
}

// xmlsec and libxml2 are set up once per process; the outcome is kept.
bool InitLibraries() {
  // The result of the single attempt is kept, so after a failed setup every later call returns
  // false without trying again.
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSecErrorsDefaultCallbackEnableOutput(0);
    ready = xmlSecInit() >= 0 && xmlSecCryptoAppInit(nullptr) >= 0 && xmlSecCryptoInit() >= 0;
  });
  return ready;
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct DSigCtxFree {
  void operator()(xmlSecDSigCtx* c) const { xmlSecDSigCtxDestroy(c); }
};

// An element with no namespace never matches, even if its local name does.
bool Is(const xmlNode* n, const char* ns, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(n->ns->href), ns) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// Only direct children are returned, in document order; deeper descendants are never searched.
std::vector<xmlNode*> Children(const xmlNode* parent, const char* ns, const char* local) {
  std::vector<xmlNode*> out;
  if (!parent) return out;
  for (xmlNode* c = parent->children; c; c = c->next) {
    if (Is(c, ns, local)) out.push_back(c);
  }
  return out;
}

// Takes the first match only; callers that must reject duplicates count with Children instead.
xmlNode* Child(const xmlNode* parent, const char* ns, const char* local) {
  auto all = Children(parent, ns, local);
  return all.empty() ? nullptr : all.front();
}

// Reads the attribute without a namespace; a missing attribute and an empty one both give "".
std::string Attr(const xmlNode* n, const char* name) {
  if (!n) return {};
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// The concatenation of the text nodes below the element; comments do not split or end it.
std::string Text(const xmlNode* n) {
  if (!n) return {};
  xmlChar* v = xmlNodeGetContent(n);
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Depth-first, pre-order: n, then its descendants, then each following sibling in turn.
// Non-element nodes are skipped, but their children are not visited either.
template <class F>
void Walk(xmlNode* n, F&& f) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    f(n);
    Walk(n->children, f);
  }
}

// Registers the element's ID attribute as the only kind of ID a reference may name.
bool RegisterID(xmlDoc* doc, xmlNode* n) {
  // Because only the Response and the Assertion are registered, a reference URI "#x" can resolve
  // only to one of them. xmlAddID returns null for a value that is already registered, so two
  // elements sharing one ID are refused.
  xmlAttr* a = xmlHasNsProp(n, reinterpret_cast<const xmlChar*>("ID"), nullptr);
  if (!a) return false;
  xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
  if (!v) return false;
  const bool ok = xmlAddID(nullptr, doc, v, a) != nullptr;
  xmlFree(v);
  return ok;
}

// The profile of E's own signature; `verify` is set when it carries a value to be checked.
Status CheckProfile(const xmlNode* sig, std::string_view e, std::string_view expected_id,
                    bool required, const std::string& idp_cert, bool& verify) {
  verify = false;
  // With no SignatureValue, a signature that is not required is tolerated but left unverified;
  // ReadAndVerify still demands at least one verified signature in the end.
  if (utils::TrimSpace(Text(Child(sig, kDSigNS, "SignatureValue"))).empty()) {
    if (required) return Fail(Refuse(Subst("SAML %s 缺少签名值", e)));
    return {};
  }
  const xmlNode* info = Child(sig, kDSigNS, "SignedInfo");
  if (!OneOf(Attr(Child(info, kDSigNS, "SignatureMethod"), "Algorithm"), kSignatureMethods)) {
    return Fail(Refuse(Subst("SAML %s 签名算法不受支持", e)));
  }
  if (!OneOf(Attr(Child(info, kDSigNS, "CanonicalizationMethod"), "Algorithm"),
             kCanonicalisations)) {
    return Fail(Refuse(Subst("SAML %s 规范化算法不受支持", e)));
  }
  auto refs = Children(info, kDSigNS, "Reference");
  // Exactly one reference, so one signature cannot also cover a second element.
  if (refs.size() != 1) return Fail(Refuse(Subst("SAML %s 签名引用数量无效", e)));
  std::string uri_text = utils::Trimmed(Attr(refs[0], "URI"));
  // "#abc" becomes "abc". It must equal the ID of the element that holds the signature, so each
  // signature covers its own parent.
  if (uri_text.starts_with('#')) uri_text.erase(0, 1);
  if (uri_text.empty() || uri_text != expected_id) {
    return Fail(Refuse(Subst("SAML %s 签名引用目标不匹配", e)));
  }
  if (!OneOf(Attr(Child(refs[0], kDSigNS, "DigestMethod"), "Algorithm"), kDigests)) {
    return Fail(Refuse(Subst("SAML %s 摘要算法不受支持", e)));
  }
  auto transforms = Children(Child(refs[0], kDSigNS, "Transforms"), kDSigNS, "Transform");
  // An empty or missing transform chain is refused. Each listed transform must be
  // enveloped-signature or one of the allowed canonicalisations.
  if (transforms.empty()) return Fail(Refuse(Subst("SAML %s 缺少签名转换链", e)));
  for (const xmlNode* t : transforms) {
    std::string alg = utils::Trimmed(Attr(t, "Algorithm"));
    if (alg != kEnveloped && !OneOf(alg, kCanonicalisations)) {
      return Fail(Refuse(Subst("SAML %s 包含不受支持的签名转换", e)));
    }
  }
  // Both certificates are compacted, so line wrapping and PEM armour do not matter; the comparison
  // is then exact text equality. The key used in Verify still comes from the configuration, not
  // from this element.
  const std::string embedded = CompactCertificate(Text(Child(
      Child(Child(sig, kDSigNS, "KeyInfo"), kDSigNS, "X509Data"), kDSigNS, "X509Certificate")));
  if (embedded.empty()) return Fail(Refuse(Subst("SAML %s 缺少签名证书", e)));
  if (idp_cert.empty()) return Fail(Refuse("IdP 证书配置为空"));
  if (embedded != idp_cert) return Fail(Refuse(Subst("SAML %s 签名证书与配置不匹配", e)));
  verify = true;
  return {};
}

// Verifies one signature with the configured certificate's key only: same-document references,
// the allowed transforms and algorithms, nothing taken from the signature's KeyInfo.
Result<bool> Verify(xmlNode* sig, const std::string& cert_pem) {
  // The key is built from the configured PEM certificate.
  xmlSecKeyPtr key =
      xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(cert_pem.data()),
                                   static_cast<xmlSecSize>(cert_pem.size()),
                                   xmlSecKeyDataFormatCertPem, nullptr, nullptr, nullptr);
  if (!key) return Fail(Refuse("IdP 证书无法解析"));
  std::unique_ptr<xmlSecDSigCtx, DSigCtxFree> ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) {
    // The context does not exist here, so the key is freed by hand; after it is assigned to the
    // context, the context frees it.
    xmlSecKeyDestroy(key);
    return Fail(Error::Internal("xmlsec: context"));
  }
  ctx->signKey = key;  // owned by the context from here
  // References may point only inside this document.
  ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  // These reference and signature transform lists repeat the allow lists checked in CheckProfile,
  // so xmlsec itself refuses anything else.
  for (auto id : {xmlSecTransformExclC14NId, xmlSecTransformInclC14NId, xmlSecTransformEnvelopedId,
                  xmlSecTransformSha256Id, xmlSecTransformSha512Id}) {
    if (xmlSecDSigCtxEnableReferenceTransform(ctx.get(), id) < 0) {
      return Fail(Error::Internal("xmlsec: enable transform"));
    }
  }
  for (auto id : {xmlSecTransformExclC14NId, xmlSecTransformInclC14NId, xmlSecTransformRsaSha256Id,
                  xmlSecTransformRsaSha512Id}) {
    if (xmlSecDSigCtxEnableSignatureTransform(ctx.get(), id) < 0) {
      return Fail(Error::Internal("xmlsec: enable transform"));
    }
  }
  // A processing failure in xmlsec is reported as "not verified", not as an internal error; status
  // then tells a valid signature from an invalid one.
  if (xmlSecDSigCtxVerify(ctx.get(), sig) < 0) return false;
  return ctx->status == xmlSecDSigStatusSucceeded;
}

}  // namespace

Result<VerifiedResponse> ReadAndVerify(std::string_view xml, const SignaturePolicy& policy) {
  if (!InitLibraries()) return Fail(Error::Internal("xmlsec initialisation failed"));
  const Error unreadable = Refuse("SAML 响应 XML 无法解析");
  // XML_PARSE_NONET stops libxml2 from fetching anything over the network; the other two flags
  // keep its errors and warnings off the output.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // A document type could declare further ID attributes or entities: refused outright.
  if (!doc || doc->intSubset || doc->extSubset) return Fail(unreadable);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!Is(root, kProtocolNS, "Response")) return Fail(unreadable);

  VerifiedResponse r;
  r.id = utils::Trimmed(Attr(root, "ID"));
  if (r.id.empty()) return Fail(Refuse("SAML Response ID 缺失"));

  // Exactly one Assertion, a child of the Response, and signatures only as direct children
  // of those two: the content read later is then the content a verified signature covered.
  std::vector<xmlNode*> assertions;
  bool stray_signature = false;
  bool encrypted = false;
  // "Assertion" and "EncryptedAssertion" are matched by local name in any namespace, so a
  // same-named element anywhere in the tree is counted and leads to refusal.
  Walk(root, [&](xmlNode* n) {
    const std::string_view local = reinterpret_cast<const char*>(n->name);
    if (local == "Assertion") assertions.push_back(n);
    if (local == "EncryptedAssertion") encrypted = true;
    // A Signature is allowed only as a child of the Response, or of an Assertion that is itself a
    // child of the Response.
    if (Is(n, kDSigNS, "Signature") && n->parent != root &&
        !(n->parent && Is(n->parent, kAssertionNS, "Assertion") && n->parent->parent == root)) {
      stray_signature = true;
    }
  });
  if (assertions.empty()) return Fail(Refuse("SAML Assertion 缺失"));
  // An Assertion nested one level deeper, such as inside another element of the Response, has a
  // parent other than root and is refused here.
  if (assertions.size() != 1 || encrypted || assertions[0]->parent != root ||
      !Is(assertions[0], kAssertionNS, "Assertion")) {
    return Fail(Refuse("SAML Assertion 必须唯一且直接位于 Response 下"));
  }
  xmlNode* assertion = assertions[0];
  r.assertion_id = utils::Trimmed(Attr(assertion, "ID"));
  if (r.assertion_id.empty()) return Fail(Refuse("SAML Assertion 缺失"));

  r.version = Attr(root, "Version");
  // A missing Version is accepted; any other value must be exactly "2.0".
  if (!r.version.empty() && r.version != "2.0") return Fail(Refuse("SAML Version 无效"));
  r.in_response_to = utils::Trimmed(Attr(root, "InResponseTo"));
  // Every Response must name the request it answers; one without InResponseTo is refused.
  if (r.in_response_to.empty()) return Fail(Refuse("SAML InResponseTo 缺失"));
  r.status_code =
      Attr(Child(Child(root, kProtocolNS, "Status"), kProtocolNS, "StatusCode"), "Value");
  // Accepted when the StatusCode value is absent or contains "Success" anywhere.
  if (!r.status_code.empty() && r.status_code.find("Success") == std::string::npos) {
    return Fail(Refuse("SAML 响应状态不是成功"));
  }
  // Each Issuer is optional. When one is present, its trimmed text must equal the trimmed
  // configured entity ID.
  const std::string idp = utils::Trimmed(policy.idp_entity_id);
  if (xmlNode* issuer = Child(root, kAssertionNS, "Issuer")) {
    r.has_issuer = true;
    r.issuer = utils::Trimmed(Text(issuer));
    if (r.issuer != idp) return Fail(Refuse("SAML Issuer 不匹配"));
  }
  if (xmlNode* issuer = Child(assertion, kAssertionNS, "Issuer")) {
    r.assertion_has_issuer = true;
    r.assertion_issuer = utils::Trimmed(Text(issuer));
    if (r.assertion_issuer != idp) return Fail(Refuse("Assertion Issuer 不匹配"));
  }
  r.destination = Attr(root, "Destination");
  // A present Destination must equal acs_url exactly, without trimming.
  if (!r.destination.empty() && r.destination != policy.acs_url) {
    return Fail(Refuse("SAML Destination 不匹配"));
  }

  auto response_sigs = Children(root, kDSigNS, "Signature");
  auto assertion_sigs = Children(assertion, kDSigNS, "Signature");
  // The order of these checks decides the message: missing required signatures are reported before
  // duplicates, and duplicates before misplaced ones.
  if (policy.require_signed_response && response_sigs.empty()) {
    return Fail(Refuse("SAML Response 缺少签名"));
  }
  if (policy.require_signed_assertion && assertion_sigs.empty()) {
    return Fail(Refuse("SAML Assertion 缺少签名"));
  }
  if (response_sigs.size() > 1) return Fail(Refuse("SAML Response 存在多个签名节点"));
  if (assertion_sigs.size() > 1) return Fail(Refuse("SAML Assertion 存在多个签名节点"));
  if (stray_signature) return Fail(Refuse("SAML 签名位置无效"));

  // This must run before Verify, because xmlsec resolves "#id" references through the ID table
  // filled here.
  if (!RegisterID(doc.get(), root) || !RegisterID(doc.get(), assertion)) {
    return Fail(Refuse("SAML ID 重复或无效"));
  }
  // The compacted form is used only for comparison; Verify gets the full PEM text to load the key.
  const std::string idp_cert = CompactCertificate(policy.idp_certificate_pem);
  // The members are references, so setting `verified` writes straight into r.response_signed or
  // r.assertion_signed.
  struct Signed {
    std::vector<xmlNode*>& sigs;
    const char* e;
    const std::string& id;
    bool required;
    bool& verified;
  };
  Signed both[] = {
      {response_sigs, "Response", r.id, policy.require_signed_response, r.response_signed},
      {assertion_sigs, "Assertion", r.assertion_id, policy.require_signed_assertion,
       r.assertion_signed}};
  bool check[2] = {false, false};
  // All profiles are checked before any cryptographic check. A profile refusal therefore wins over
  // a verification failure of the other signature.
  for (size_t i = 0; i < 2; ++i) {
    if (both[i].sigs.empty()) continue;
    auto st =
        CheckProfile(both[i].sigs[0], both[i].e, both[i].id, both[i].required, idp_cert, check[i]);
    if (!st) return Fail(st.error());
  }
  for (size_t i = 0; i < 2; ++i) {
    if (!check[i]) continue;
    auto ok = Verify(both[i].sigs[0], policy.idp_certificate_pem);
    // An internal xmlsec error is passed on as it is; a false result becomes a refusal naming the
    // element.
    if (!ok) return Fail(ok.error());
    if (!*ok) return Fail(Refuse(Subst("SAML %s 签名验证失败", both[i].e)));
    both[i].verified = true;
  }
  // At least one signature must be verified. For example, a policy requiring neither, with both
  // SignatureValues empty, is refused here.
  if (!r.response_signed && !r.assertion_signed) {
    return Fail(Refuse("SAML Assertion 未受有效签名保护"));
  }

  // Times are kept as raw attribute text. Only the first NameID is read.
  r.assertion_issue_instant = Attr(assertion, "IssueInstant");
  r.issue_instant = Attr(root, "IssueInstant");
  const xmlNode* subject = Child(assertion, kAssertionNS, "Subject");
  r.name_id = utils::Trimmed(Text(Child(subject, kAssertionNS, "NameID")));
  // One entry for each SubjectConfirmation; a missing SubjectConfirmationData yields empty
  // strings, since Attr accepts null.
  for (const xmlNode* sc : Children(subject, kAssertionNS, "SubjectConfirmation")) {
    const xmlNode* data = Child(sc, kAssertionNS, "SubjectConfirmationData");
    r.confirmations.push_back({Attr(sc, "Method"), Attr(data, "NotOnOrAfter"),
                               Attr(data, "Recipient"), Attr(data, "InResponseTo")});
  }
  const xmlNode* conditions = Child(assertion, kAssertionNS, "Conditions");
  r.not_before = Attr(conditions, "NotBefore");
  r.not_on_or_after = Attr(conditions, "NotOnOrAfter");
  // has_audience_restriction is set even when the restriction lists no Audience. Audience texts
  // are not trimmed.
  for (const xmlNode* ar : Children(conditions, kAssertionNS, "AudienceRestriction")) {
    r.has_audience_restriction = true;
    for (const xmlNode* a : Children(ar, kAssertionNS, "Audience")) {
      r.audiences.push_back(Text(a));
    }
  }
  // Attributes without values are skipped. Names that map to the same key overwrite one another,
  // so with "mail" followed by "email", the later value is kept. Only the first value of each is
  // used, trimmed.
  for (const xmlNode* st : Children(assertion, kAssertionNS, "AttributeStatement")) {
    for (const xmlNode* a : Children(st, kAssertionNS, "Attribute")) {
      auto values = Children(a, kAssertionNS, "AttributeValue");
      if (values.empty()) continue;
      r.attributes[AttributeKey(Attr(a, "Name"))] = utils::Trimmed(Text(values.front()));
    }
  }
  return r;
}

}  // namespace korvane::service::saml
