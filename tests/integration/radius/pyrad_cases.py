#!/usr/bin/python3
"""RADIUS peer checks with python3-pyrad building and verifying the packets.

Usage: pyrad_cases.py HOST AUTH_PORT ACCT_PORT; the secrets come from RADIUS_SECRET_A/B/C. Prints one line
per case and exits non-zero when any case fails.
"""
import hashlib
import hmac
import io
import os
import socket
import sys

import pyrad.dictionary
import pyrad.packet

DICT = pyrad.dictionary.Dictionary(io.StringIO("""
ATTRIBUTE User-Name 1 string
ATTRIBUTE User-Password 2 string encrypt=1
ATTRIBUTE Reply-Message 18 string
ATTRIBUTE State 24 octets
ATTRIBUTE Session-Timeout 27 integer
ATTRIBUTE Proxy-State 33 octets
ATTRIBUTE Message-Authenticator 80 octets
"""))

HOST, PORT, ACCT_PORT = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
SECRET_A = os.environ["RADIUS_SECRET_A"].encode()
SECRET_B = os.environ["RADIUS_SECRET_B"].encode()
SECRET_C = os.environ["RADIUS_SECRET_C"].encode()


def request(user, password, secret, ma=None, proxy_state=None):
    """Encoded Access-Request. ma: None (absent), "good" or "bad"."""
    p = pyrad.packet.AuthPacket(code=pyrad.packet.AccessRequest, secret=secret, dict=DICT)
    p.authenticator = p.CreateAuthenticator()
    p["User-Name"] = user
    p["User-Password"] = p.PwCrypt(password)
    if proxy_state is not None:
        p["Proxy-State"] = proxy_state
    return sign(p, secret, ma)


def status_server(secret, ma):
    """Encoded Status-Server (RFC 5997) with the Message-Authenticator absent, good or bad."""
    p = pyrad.packet.AuthPacket(code=pyrad.packet.StatusServer, secret=secret, dict=DICT)
    p.authenticator = p.CreateAuthenticator()
    return sign(p, secret, ma)


def sign(p, secret, ma):
    raw = bytearray(p.RequestPacket())
    if ma is not None:
        attr = bytes([80, 18]) + bytes(16)
        raw += attr
        raw[2:4] = len(raw).to_bytes(2, "big")
        mac = hmac.new(secret, bytes(raw), hashlib.md5).digest()
        if ma == "bad":
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        raw[-16:] = mac
    return p, bytes(raw)


def exchange(raw, source, times=1, port=PORT):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.settimeout(1.5)
    replies = []
    try:
        for _ in range(times):
            s.sendto(raw, (HOST, port))
            try:
                replies.append(s.recv(4096))
            except socket.timeout:
                replies.append(None)
    finally:
        s.close()
    return replies


def decode(req, raw_reply, secret):
    """The reply as a pyrad packet when its Response Authenticator verifies, else None."""
    if raw_reply is None:
        return None
    reply = pyrad.packet.Packet(packet=raw_reply, secret=secret, dict=DICT)
    if not req.VerifyReply(reply, raw_reply):
        return None
    return reply


def ma_valid(raw_reply, req_auth, secret):
    if len(raw_reply) < 38 or raw_reply[20] != 80 or raw_reply[21] != 18:
        return False
    data = bytearray(raw_reply)
    data[4:20] = req_auth
    got = bytes(data[22:38])
    data[22:38] = bytes(16)
    return hmac.compare_digest(hmac.new(secret, bytes(data), hashlib.md5).digest(), got)


CASES = [
    # name, source, user, password, secret, ma, proxy_state, expected code (None: no answer)
    ("client A, own secret", "127.0.0.1", "alice", "alice-pass", SECRET_A, None, None, 11),
    ("client B, own secret", "127.0.0.2", "alice", "alice-pass", SECRET_B, None, None, 11),
    ("client B, secret of A", "127.0.0.2", "alice", "alice-pass", SECRET_A, None, None, None),
    ("Message-Authenticator valid", "127.0.0.1", "alice", "alice-pass", SECRET_A, "good", None, 11),
    ("Message-Authenticator wrong", "127.0.0.1", "alice", "alice-pass", SECRET_A, "bad", None, None),
    ("Proxy-State without Message-Authenticator", "127.0.0.1", "alice", "alice-pass", SECRET_A,
     None, b"proxy-1", None),
    ("Proxy-State with Message-Authenticator", "127.0.0.1", "alice", "alice-pass", SECRET_A,
     "good", b"proxy-1", 11),
    ("signing required, absent", "127.0.0.3", "alice", "alice-pass", SECRET_C, None, None, None),
    ("signing required, present", "127.0.0.3", "alice", "alice-pass", SECRET_C, "good", None, 11),
    ("wrong password", "127.0.0.1", "alice", "nope", SECRET_A, "good", None, 3),
]

failures = 0


def check(name, ok, why=""):
    global failures
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + why))
    if not ok:
        failures += 1


for name, source, user, password, secret, ma, proxy, want in CASES:
    req, raw = request(user, password, secret, ma, proxy)
    [raw_reply] = exchange(raw, source)
    reply = decode(req, raw_reply, secret)
    if want is None:
        check(name, reply is None, "expected no valid answer, got code %s" % (reply and reply.code))
        continue
    if reply is None:
        check(name, False, "no valid answer")
        continue
    ok = reply.code == want and ma_valid(raw_reply, req.authenticator, secret)
    why = "code %d, signed %s" % (reply.code, ma_valid(raw_reply, req.authenticator, secret))
    if ok and proxy is not None:
        echoed = reply["Proxy-State"] if "Proxy-State" in reply else None
        ok = echoed == [proxy]
        why = "Proxy-State not echoed: %r" % echoed
    check(name, ok, why)

# Status-Server is answered only when it proves knowledge of the secret: without that, a spoofed
# one copying a pending Access-Request's Identifier and Authenticator would earn a signed answer.
for port_name, port, want in (("auth", PORT, 2), ("acct", ACCT_PORT, 5)):
    for ma in (None, "bad", "good"):
        req, raw = status_server(SECRET_A, ma)
        [raw_reply] = exchange(raw, "127.0.0.1", port=port)
        reply = decode(req, raw_reply, SECRET_A)
        name = "Status-Server on %s port, Message-Authenticator %s" % (port_name, ma or "absent")
        if ma != "good":
            check(name, raw_reply is None, "answered")
        else:
            check(name, reply is not None and reply.code == want,
                  "code %s" % (reply and reply.code))

# A retransmission (same socket, same packet) is answered with the same octets.
req, raw = request("carol", "carol-pass", SECRET_A, "good")
first, second = exchange(raw, "127.0.0.1", times=2)
check("retransmission answered from cache",
      first is not None and first == second and decode(req, first, SECRET_A) is not None,
      "replies differ or missing")

sys.exit(1 if failures else 0)
