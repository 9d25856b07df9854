"""Loopback HTTP gateway for the SMS tests.

Prints "PORT <n>", then one JSON line per request it served (method, path, query, headers,
body and, for the signed GET form, whether the signature matches one computed here with
Python's hmac). The answer depends on the path (generic form) or the phone number (signed
form). Exits when its standard input closes or after --max-seconds.
"""
import argparse
import base64
import hashlib
import hmac
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

ARGS = None

GENERIC = {
    "/ok": (200, {"Content-Type": "application/json"}, b'{"success":true,"message":"sent"}'),
    "/quota": (200, {"Content-Type": "application/json"}, b'{"success":false,"message":"quota"}'),
    "/empty-message": (200, {}, b'{"success":false,"message":""}'),
    "/not-json": (200, {}, b"accepted"),
    "/no-content": (204, {}, b""),
    "/redirect": (302, {"Location": "/ok"}, b""),
    "/server-error": (500, {}, b"oops"),
}

SIGNED = {
    "13900000000": (200, b'{"Code":"OK","Message":"OK","RequestId":"r1","BizId":"b1"}'),
    "13900000001": (200, '{"Code":"isv.BUSINESS_LIMIT_CONTROL","Message":"触发分钟级流控",'
                         '"RequestId":"r2"}'.encode()),
    "13900000002": (502, b"<html>bad gateway</html>"),
}


def expected_signature(query_pairs, secret):
    def enc(s):
        return urllib.parse.quote(s, safe="~")
    params = sorted((k, v) for k, v in query_pairs if k != "Signature")
    canon = "&".join(enc(k) + "=" + enc(v) for k, v in params)
    to_sign = "GET&" + enc("/") + "&" + enc(canon)
    digest = hmac.new((secret + "&").encode(), to_sign.encode(), hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def report(self, body, extra):
        parsed = urllib.parse.urlsplit(self.path)
        rec = {
            "method": self.command,
            "path": parsed.path,
            "raw_query": parsed.query,
            "query": dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        rec.update(extra)
        print(json.dumps(rec, ensure_ascii=False), flush=True)

    def answer(self, status, headers, body):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = urllib.parse.urlsplit(self.path).path
        if path == "/slow":
            time.sleep(3)
            status, headers, out = GENERIC["/ok"]
        else:
            status, headers, out = GENERIC.get(path, (404, {}, b"no such path"))
        self.report(body, {})
        self.answer(status, headers, out)

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        pairs = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        q = dict(pairs)
        sig = expected_signature(pairs, ARGS.secret)
        status, out = SIGNED.get(q.get("PhoneNumbers", ""), (400, b'{"Code":"x"}'))
        self.report(b"", {"expected_signature": sig,
                          "signature_ok": q.get("Signature") == sig})
        self.answer(status, {"Content-Type": "application/json"}, out)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--secret", default="")
    p.add_argument("--max-seconds", type=float, default=120)
    ARGS = p.parse_args()
    server = HTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)

    def stop():
        server.shutdown()

    def wait_stdin():
        sys.stdin.read()
        stop()

    threading.Thread(target=wait_stdin, daemon=True).start()
    timer = threading.Timer(ARGS.max_seconds, stop)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
