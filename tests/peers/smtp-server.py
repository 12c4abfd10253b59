#!/usr/bin/python3
"""SMTP server for the e-mail sender tests, on loopback only.

Three listeners share one recorder:
  plain  127.0.0.1:PLAIN  plain, offers STARTTLS, AUTH PLAIN also without TLS
  tls    127.0.0.1:TLS    implicit TLS, AUTH PLAIN
  other  127.0.0.2:OTHER  plain, offers STARTTLS, AUTH PLAIN also without TLS: a host that
                          does not count as the local host, and whose name the certificate
                          does not carry
Every accepted message is written to DIR/mail/N.eml (the DATA bytes as received) with
DIR/mail/N.json (envelope, TLS, login). Every AUTH attempt appends "<login> ok|bad" to
DIR/auth.log. A recipient whose local part starts with "refused" is refused with 550, one
starting with "refusedmulti" with a two-line 550 reply.
"""
import argparse
import json
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Recorder:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()
        os.makedirs(os.path.join(folder, "mail"), exist_ok=True)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@")[0]
        if local.startswith("refusedmulti"):
            return ("550-5.1.1 <%s>: Recipient address rejected\r\n"
                    "550 5.1.1 Try another address" % address)
        if local.startswith("refused"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.folder, "mail", str(n))
        meta = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            # session.ssl covers STARTTLS; an implicit-TLS transport carries its context.
            "tls": session.ssl is not None
            or server.transport.get_extra_info("sslcontext") is not None,
            "login": session.auth_data.decode() if isinstance(session.auth_data, bytes) else None,
        }
        # The .json is renamed into place last: its presence means the message is complete.
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".tmp", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".tmp", base + ".json")
        return "250 Message accepted for delivery"


class Authenticator:
    def __init__(self, folder, user, password):
        self.log = os.path.join(folder, "auth.log")
        self.user = user.encode()
        self.password = password.encode()
        self.lock = threading.Lock()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        ok = auth_data.login == self.user and auth_data.password == self.password
        with self.lock, open(self.log, "a") as f:
            f.write("%s %s\n" % (auth_data.login.decode(errors="replace"), "ok" if ok else "bad"))
        if not ok:
            return AuthResult(success=False, handled=False)  # the server answers 535
        return AuthResult(success=True, auth_data=auth_data.login)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--plain-port", type=int, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    p.add_argument("--other-port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password-file", required=True)
    args = p.parse_args()
    with open(args.password_file) as f:
        password = f.read().strip()

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)
    recorder = Recorder(args.dir)
    auth = Authenticator(args.dir, args.user, password)
    common = dict(
        server_hostname="smtp.test",
        authenticator=auth,
        auth_exclude_mechanism=["LOGIN"],
        enable_SMTPUTF8=True,
    )
    controllers = [
        Controller(recorder, hostname="127.0.0.1", port=args.plain_port, tls_context=tls,
                   auth_require_tls=False, **common),
        # Already encrypted; this aiosmtpd's TLS check only knows STARTTLS.
        Controller(recorder, hostname="127.0.0.1", port=args.tls_port, ssl_context=tls,
                   auth_require_tls=False, **common),
        Controller(recorder, hostname="127.0.0.2", port=args.other_port, tls_context=tls,
                   auth_require_tls=False, **common),
    ]
    for c in controllers:
        c.start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    for c in controllers:
        c.stop()


if __name__ == "__main__":
    main()
