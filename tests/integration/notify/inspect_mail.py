"""Parses one stored message with Python's email package and prints a JSON summary.

With --dkim-name/--dkim-value the DKIM signature is checked by dkim.verify against that TXT
record (served through dnsfunc, no DNS involved).
"""
import argparse
import email
import email.policy
import hashlib
import json
import plistlib


def main():
    p = argparse.ArgumentParser()
    p.add_argument("path")
    p.add_argument("--dkim-name")
    p.add_argument("--dkim-value")
    args = p.parse_args()
    raw = open(args.path, "rb").read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = {
        "subject": str(msg["subject"] or ""),
        "from": str(msg["from"] or ""),
        "from_display": msg["from"].addresses[0].display_name if msg["from"] else "",
        "from_address": msg["from"].addresses[0].addr_spec if msg["from"] else "",
        "to": str(msg["to"] or ""),
        "message_id": str(msg["message-id"] or ""),
        "date_ok": msg["date"] is not None and msg["date"].datetime is not None,
        "content_type": msg.get_content_type(),
        "defects": [type(d).__name__ for d in msg.defects],
        "parts": [],
        "html": None,
        "plist": None,
    }
    for part in msg.walk():
        ctype = part.get_content_type()
        info = {"type": ctype, "filename": part.get_filename(),
                "disposition": part.get_content_disposition(),
                "content_id": part.get("content-id")}
        out["defects"] += [type(d).__name__ for d in part.defects]
        if not part.is_multipart():
            data = part.get_content()
            if isinstance(data, str):
                if ctype == "text/html" and out["html"] is None:
                    out["html"] = data
                data = data.encode()
            info["size"] = len(data)
            info["sha256"] = hashlib.sha256(data).hexdigest()
            if ctype == "application/x-apple-aspen-config":
                pl = plistlib.loads(data)
                inner = pl["PayloadContent"][0]
                out["plist"] = {
                    "display_name": pl["PayloadDisplayName"],
                    "identifier": pl["PayloadIdentifier"],
                    "organization": pl["PayloadOrganization"],
                    "type": pl["PayloadType"],
                    "version": pl["PayloadVersion"],
                    "inner_identifier": inner["PayloadIdentifier"],
                    "inner_type": inner["PayloadType"],
                    "cert_sha256": hashlib.sha256(inner["PayloadContent"]).hexdigest(),
                    "uuids_differ": inner["PayloadUUID"] != pl["PayloadUUID"],
                }
        out["parts"].append(info)
    if args.dkim_name:
        import dkim

        def dnsfunc(name, timeout=5):
            want = args.dkim_name + "."
            n = name.decode() if isinstance(name, bytes) else name
            return args.dkim_value.encode() if n in (want, args.dkim_name) else None

        out["dkim"] = bool(dkim.verify(raw, dnsfunc=dnsfunc))
    print(json.dumps(out))


if __name__ == "__main__":
    main()
