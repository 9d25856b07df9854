"""Loopback SMTP server for the notify tests, built on aiosmtpd.

Prints "PORT <n>" once listening; stores every accepted message as <n>.eml with a <n>.json
envelope summary in --outdir; records AUTH attempts in auth.log. Exits when its standard input
closes or after --max-seconds.
"""
import argparse
import asyncio
import json
import os
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult


QUIRK = "none"


class QuirkySMTP(SMTP):
    """aiosmtpd with two optional misbehaviours the client must survive."""

    async def smtp_EHLO(self, hostname):
        if QUIRK == "no-ehlo":
            await self.push("502 5.5.1 EHLO not implemented")
            return
        await super().smtp_EHLO(hostname)

    async def smtp_QUIT(self, arg):
        if QUIRK == "fail-quit":
            await self.push("451 4.3.0 error while closing")
            self.transport.close()
            return
        await super().smtp_QUIT(arg)


class Handler:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.outdir, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "tls": (session.ssl is not None or
                    server.transport.get_extra_info("ssl_object") is not None),
            "authenticated": bool(session.authenticated),
            "helo": session.host_name,
        }
        with open(base + ".json", "w") as f:
            json.dump(meta, f)
        return "250 OK"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--outdir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--mode", choices=["plain", "starttls", "require-starttls", "implicit"],
                   default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--quirk", choices=["none", "no-ehlo", "fail-quit"], default="none")
    p.add_argument("--max-seconds", type=float, default=120)
    args = p.parse_args()
    global QUIRK
    QUIRK = args.quirk

    ctx = None
    if args.mode != "plain":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)

    auth_log = os.path.join(args.outdir, "auth.log")

    def authenticator(server, session, envelope, mechanism, auth_data):
        with open(auth_log, "a") as f:
            f.write("%s %s\n" % (mechanism, session.ssl is not None))
        ok = (auth_data.login.decode() == args.user and
              auth_data.password.decode() == args.password)
        # handled=False lets the server answer 535 itself on failure.
        return AuthResult(success=ok, handled=False)

    handler = Handler(args.outdir)

    def factory():
        kwargs = dict(hostname="peer.test", enable_SMTPUTF8=True, decode_data=False,
                      auth_require_tls=False)
        if args.user:
            kwargs["authenticator"] = authenticator
        else:
            # Without a user a plain session advertises no AUTH extension at all.
            kwargs["auth_require_tls"] = True
        if args.mode in ("starttls", "require-starttls"):
            kwargs["tls_context"] = ctx
            kwargs["require_starttls"] = args.mode == "require-starttls"
        return QuirkySMTP(handler, **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host=args.host, port=0, ssl=ctx if args.mode == "implicit" else None))
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)

    def wait_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_stdin, daemon=True).start()
    loop.call_later(args.max_seconds, loop.stop)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
