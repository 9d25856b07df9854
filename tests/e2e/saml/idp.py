#!/usr/bin/env python3
"""An identity provider for the sign-on tests: reads the AuthnRequest from the redirect URL the
server answered, and prints (as JSON) a base64 Response signed with RSA-SHA256, exclusive
canonicalisation and enveloped signatures, or one of the forged variants the server must refuse."""
import argparse
import base64
import datetime
import json
import re
import sys
import urllib.parse
import uuid
import zlib

import xmlsec
from lxml import etree

P = "urn:oasis:names:tc:SAML:2.0:protocol"
A = "urn:oasis:names:tc:SAML:2.0:assertion"
DS = "http://www.w3.org/2000/09/xmldsig#"


def instant(offset_seconds):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def read_request(url):
    query = urllib.parse.urlparse(url).query
    params = urllib.parse.parse_qs(query)
    raw = zlib.decompress(base64.b64decode(params["SAMLRequest"][0]), -15)
    req = etree.fromstring(raw)
    if req.tag != "{%s}AuthnRequest" % P:
        sys.exit("not an AuthnRequest: " + req.tag)
    issuer = req.find("{%s}Issuer" % A).text
    return {
        "id": req.get("ID"),
        "acs": req.get("AssertionConsumerServiceURL"),
        "destination": req.get("Destination"),
        "issuer": issuer,
        "relay_state": params.get("RelayState", [""])[0],
        "raw_query": query,
    }


def sign(node, key_file, cert_file, swap_cert=None):
    """Signs `node` (enveloped, placed after its Issuer) over its ID attribute."""
    sig = xmlsec.template.create(node, xmlsec.constants.TransformExclC14N,
                                 xmlsec.constants.TransformRsaSha256, ns="ds")
    issuer = node.find("{%s}Issuer" % A)
    node.insert(list(node).index(issuer) + 1 if issuer is not None else 0, sig)
    ref = xmlsec.template.add_reference(sig, xmlsec.constants.TransformSha256,
                                        uri="#" + node.get("ID"))
    xmlsec.template.add_transform(ref, xmlsec.constants.TransformEnveloped)
    xmlsec.template.add_transform(ref, xmlsec.constants.TransformExclC14N)
    x509 = xmlsec.template.add_x509_data(xmlsec.template.ensure_key_info(sig))
    xmlsec.template.x509_data_add_certificate(x509)
    key = xmlsec.Key.from_file(key_file, xmlsec.constants.KeyDataFormatPem)
    key.load_cert_from_file(cert_file, xmlsec.constants.KeyDataFormatPem)
    ctx = xmlsec.SignatureContext()
    ctx.key = key
    xmlsec.tree.add_ids(node, ["ID"])
    ctx.sign(sig)
    if swap_cert:
        # KeyInfo is outside SignedInfo: an attacker can put the trusted certificate there.
        body = re.sub(r"-----[A-Z ]+-----|\s", "", open(swap_cert).read())
        sig.find(".//{%s}X509Certificate" % DS).text = body
    return sig


def e(parent, ns, name, text=None, **attrs):
    el = etree.SubElement(parent, "{%s}%s" % (ns, name), nsmap=None)
    for k, v in attrs.items():
        el.set(k, v)
    if text is not None:
        el.text = text
    return el


def build_assertion(a, req):
    asrt = etree.Element("{%s}Assertion" % A, nsmap={"saml": A})
    asrt.set("ID", "_a" + uuid.uuid4().hex)
    asrt.set("Version", "2.0")
    asrt.set("IssueInstant", instant(-a.assertion_age))
    e(asrt, A, "Issuer", a.issuer)
    subject = e(asrt, A, "Subject")
    name_id = e(subject, A, "NameID", a.name_id,
                Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress")
    if a.comment_in_name_id:
        # "<first><!-- c --><rest>": a reader that stops at the comment sees only <first>.
        first, rest = a.comment_in_name_id.split("|", 1)
        name_id.text = first
        comment = etree.Comment(" c ")
        comment.tail = rest
        name_id.append(comment)
    sc = e(subject, A, "SubjectConfirmation", Method="urn:oasis:names:tc:SAML:2.0:cm:bearer")
    e(sc, A, "SubjectConfirmationData", NotOnOrAfter=instant(300),
      Recipient=a.recipient or req["acs"], InResponseTo=req["id"])
    cond = e(asrt, A, "Conditions", NotBefore=instant(a.not_before), NotOnOrAfter=instant(600))
    e(e(cond, A, "AudienceRestriction"), A, "Audience", a.audience or req["issuer"])
    e(asrt, A, "AuthnStatement", AuthnInstant=instant(0), SessionIndex="_s1")
    if a.attr:
        stmt = e(asrt, A, "AttributeStatement")
        for kv in a.attr:
            k, v = kv.split("=", 1)
            e(e(stmt, A, "Attribute", Name=k), A, "AttributeValue", v)
    return asrt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--login-url", required=True, help="the Location the server redirected to")
    ap.add_argument("--key", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--issuer", default="https://idp.example.test/metadata")
    ap.add_argument("--name-id", default="alice@example.test")
    ap.add_argument("--attr", action="append", default=[])
    ap.add_argument("--sign", choices=["assertion", "response", "both", "none"], default="assertion")
    ap.add_argument("--assertion-age", type=int, default=0)
    ap.add_argument("--not-before", type=int, default=0, help="offset in seconds from now")
    ap.add_argument("--audience", default="")
    ap.add_argument("--recipient", default="")
    ap.add_argument("--in-response-to", default="")
    ap.add_argument("--swap-cert", default="", help="put this certificate in KeyInfo after signing")
    ap.add_argument("--comment-in-name-id", default="", help='"first|rest"')
    ap.add_argument("--wrap", choices=["", "second-assertion", "evil-first", "tamper"], default="")
    a = ap.parse_args()

    req = read_request(a.login_url)
    if a.in_response_to:
        req["id"] = a.in_response_to
    resp = etree.Element("{%s}Response" % P, nsmap={"samlp": P, "saml": A})
    resp.set("ID", "_r" + uuid.uuid4().hex)
    resp.set("Version", "2.0")
    resp.set("IssueInstant", instant(0))
    resp.set("Destination", req["acs"])
    resp.set("InResponseTo", req["id"])
    e(resp, A, "Issuer", a.issuer)
    e(e(resp, P, "Status"), P, "StatusCode", Value="urn:oasis:names:tc:SAML:2.0:status:Success")
    asrt = build_assertion(a, req)
    resp.append(asrt)
    if a.sign in ("assertion", "both"):
        sign(asrt, a.key, a.cert, a.swap_cert)
    if a.sign in ("response", "both"):
        sign(resp, a.key, a.cert, a.swap_cert)

    if a.wrap == "second-assertion":
        # An unsigned Assertion for another user next to the signed one.
        evil = build_assertion(argparse.Namespace(**{**vars(a), "name_id": "mallory@example.test",
                                                     "comment_in_name_id": "", "attr": []}), req)
        resp.append(evil)
    elif a.wrap == "evil-first":
        # The signed Assertion moved into the Status element (still reachable by its ID) and an
        # unsigned one for another user put where the reader looks.
        evil = build_assertion(argparse.Namespace(**{**vars(a), "name_id": "mallory@example.test",
                                                     "comment_in_name_id": "", "attr": []}), req)
        evil.set("ID", asrt.get("ID") + "x")
        resp.remove(asrt)
        resp.find("{%s}Status" % P).append(asrt)
        resp.append(evil)
    elif a.wrap == "tamper":
        asrt.find("{%s}Subject/{%s}NameID" % (A, A)).text = "mallory@example.test"

    xml = etree.tostring(resp, xml_declaration=True, encoding="UTF-8")
    print(json.dumps({"response": base64.b64encode(xml).decode(), "request_id": req["id"],
                      "acs": req["acs"], "relay_state": req["relay_state"],
                      "destination": req["destination"], "issuer": req["issuer"]}))


if __name__ == "__main__":
    main()
