"""A submission server on 127.0.0.1 for the SMTP client's tests.

Debian's aiosmtpd speaks the protocol, STARTTLS, SIZE, 8BITMIME, SMTPUTF8 and
AUTH PLAIN and LOGIN; this script adds CRAM-MD5, XOAUTH2 (refusals answered
the large providers' way: a 334 report, then 535) and DSN (RFC 3461: RET and
ENVID on MAIL, NOTIFY and ORCPT on RCPT, with their values checked), and
records what it received.

Three listeners, printed as "READY <submission> <smtps> <plain>":
  submission  plain, offers STARTTLS, AUTH only after it;
  smtps       TLS from the first byte;
  plain       no TLS at all, AUTH offered in the clear.
Every message goes to <spool>/<n>.eml (the data as received, dot-unstuffed,
CR LF line ends) with <spool>/<n>.meta; every AUTH command is a line of
<spool>/auth.log ("<tls 0|1> <mechanism> (command)"), and so is every
credential checked ("<tls 0|1> <mechanism> <login>"). The mechanisms named in
<spool>/refused-mechanisms stay offered and are refused with 504.
Recipients starting with "reject" get 550, with "tempfail" 451; data whose
first line is "X-Peer-Silent: yes" gets no final reply.

Senders script faults of their own transactions by their local part (counted
per sender over the life of the server):
  tempdata-<n>-...   the first n DATA final replies are 451, then accepted;
  permdata...        every DATA final reply is 554;
  dropdata...        the data is kept (as received), then the connection is
                     closed without a final reply;
  holddata...        the data is kept (as received), and the final reply
                     never comes (the client gives up or is killed first);
  dropmail-<n>-...   the first n MAIL commands close the connection at once;
  tempmail-<n>-...   the first n MAIL commands are answered 451;
  droprcpt-<n>-...   the first n RCPT commands close the connection at once;
  cutdatacmd-<n>-...  the first n DATA commands close the connection before
                     the 354;
  holdrcpt-<n>-...   the first n RCPT commands are never answered (the client
                     gives up or is killed first); each such hold is a line
                     "RCPT <sender>" of <spool>/held.log as it starts.
  stalldata-<n>-...  the first n DATA commands are never answered, likewise
                     a line "DATA <sender>" of <spool>/held.log.
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import logging
import os
import re
import secrets
import ssl
import sys
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

DSN_MAIL = {"RET", "ENVID"}
DSN_RCPT = {"NOTIFY", "ORCPT"}


def is_encrypted(server):
    """STARTTLS done, or TLS from the first byte."""
    return server._tls_protocol is not None or server.transport.get_extra_info("sslcontext") is not None


class Peer:
    def __init__(self, spool, users, tokens):
        self.spool = spool
        self.users = users
        self.tokens = tokens
        self.count = 0
        self.attempts = {}  # (sender, command) -> how often it came

    def scripted(self, sender, command, prefix):
        """Whether this attempt of the sender's command is one of its first n faults."""
        match = re.match(prefix + r"-(\d+)-", sender or "")
        if not match:
            return False
        key = (sender, command)
        self.attempts[key] = self.attempts.get(key, 0) + 1
        return self.attempts[key] <= int(match.group(1))

    def keep(self, server, session, envelope, content):
        self.count += 1
        base = os.path.join(self.spool, f"{os.getpid()}-{self.count}")
        with open(base + ".eml", "wb") as out:
            out.write(content)
        with open(base + ".meta", "w") as out:
            out.write(f"mail_from {envelope.mail_from}\n")
            out.write(f"mail_options {' '.join(envelope.mail_options)}\n")
            for address, options in zip(envelope.rcpt_tos, envelope.rcpt_options):
                out.write(f"rcpt {address} {options}\n".rstrip() + "\n")
            data = session.auth_data
            login = data.login.decode(errors="replace") if isinstance(data, LoginPassword) else None
            out.write(f"auth {getattr(session, 'mechanism_used', '-')} {login or '-'}\n")
            out.write(f"tls {1 if is_encrypted(server) else 0}\n")

    def log_auth(self, server, mechanism, login):
        tls = 1 if is_encrypted(server) else 0
        with open(os.path.join(self.spool, "auth.log"), "a") as log:
            log.write(f"{tls} {mechanism} {login or '-'}\n")

    # --- hooks ---------------------------------------------------------------
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ["250-DSN", responses[-1]]

    async def handle_AUTH(self, server, session, envelope, args):
        self.log_auth(server, args[0].upper(), "(command)")
        if args[0].upper() in self.refused_mechanisms():
            return "504 5.5.4 Unrecognized authentication type"
        return MISSING

    def refused_mechanisms(self):
        """Mechanisms offered and then refused, as a server whose administrator
        turned them off: one a line of <spool>/refused-mechanisms."""
        try:
            with open(os.path.join(self.spool, "refused-mechanisms")) as names:
                return {line.strip().upper() for line in names if line.strip()}
        except FileNotFoundError:
            return set()

    async def handle_MAIL(self, server, session, envelope, address, options):
        if self.scripted(address, "MAIL", "dropmail"):
            server.transport.close()
            return "421 4.3.0 Closing"
        if self.scripted(address, "MAIL", "tempmail"):
            return "451 4.3.2 System not accepting messages right now"
        return MISSING

    async def handle_RCPT(self, server, session, envelope, address, options):
        sender = envelope.mail_from or ""
        if self.scripted(sender, "RCPT", "droprcpt"):
            server.transport.close()
            return "421 4.3.0 Closing"
        if self.scripted(sender, "RCPT", "holdrcpt"):
            with open(os.path.join(self.spool, "held.log"), "a") as log:
                log.write(f"RCPT {sender}\n")
            await asyncio.sleep(3600)
        if address.startswith("reject"):
            return "550 5.1.1 No such user here"
        if address.startswith("tempfail"):
            return "451 4.3.0 Try again later"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.append(" ".join(options))
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content
        if content.startswith(b"X-Peer-Silent: yes"):
            await asyncio.sleep(3600)
        sender = envelope.mail_from or ""
        if self.scripted(sender, "DATA", "tempdata"):
            return "451 4.3.0 Queue full, try again later"
        if sender.startswith("permdata"):
            return "554 5.6.0 Message refused by policy"
        self.keep(server, session, envelope, content)
        if sender.startswith("holddata"):
            await asyncio.sleep(3600)
        if sender.startswith("dropdata"):
            server.transport.close()
            return "421 4.3.0 Closing"
        return "250 2.0.0 Accepted"

    # --- mechanisms aiosmtpd lacks -------------------------------------------
    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{secrets.token_hex(8)}@peer.test>".encode()
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes) or b" " not in answer:
            self.log_auth(server, "CRAM-MD5", None)
            return AuthResult(success=False, handled=False)
        login, digest = answer.rsplit(b" ", 1)
        password = self.users.get(login.decode(errors="replace"))
        self.log_auth(server, "CRAM-MD5", login.decode(errors="replace"))
        if password is not None:
            expected = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest().encode()
            if hmac.compare_digest(expected, digest):
                server.session.mechanism_used = "CRAM-MD5"
                return AuthResult(success=True, auth_data=LoginPassword(login, b""))
        return AuthResult(success=False, handled=False)

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        try:
            fields = base64.b64decode(args[1], validate=True).split(b"\x01")
        except Exception:
            await server.push("501 5.5.2 Cannot decode")
            return AuthResult(success=False, handled=True)
        values = dict(f.split(b"=", 1) for f in fields if b"=" in f)
        login = values.get(b"user", b"").decode(errors="replace")
        bearer = values.get(b"auth", b"").decode(errors="replace")
        self.log_auth(server, "XOAUTH2", login)
        if bearer == f"Bearer {self.tokens.get(login, '')}" and login in self.tokens:
            server.session.mechanism_used = "XOAUTH2"
            return AuthResult(success=True, auth_data=LoginPassword(login.encode(), b""))
        report = base64.b64encode(b'{"status":"401","schemes":"bearer","scope":"mail"}')
        await server.challenge_auth(report, encode_to_b64=False)
        return AuthResult(success=False, handled=False)


class PeerSMTP(SMTP):
    """Takes the DSN parameters that aiosmtpd does not know, after checking them."""

    def _getparams(self, params):
        result = super()._getparams(params)
        if result is None:
            return None
        for key in DSN_MAIL | DSN_RCPT:
            value = result.pop(key, None)
            if value is None:
                continue
            if key == "RET" and value not in ("FULL", "HDRS"):
                return None
            if key == "NOTIFY":
                words = value.split(",")
                if not all(w in ("NEVER", "SUCCESS", "FAILURE", "DELAY") for w in words):
                    return None
                if "NEVER" in words and len(words) > 1:
                    return None
        return result

    async def smtp_DATA(self, arg):
        if self.envelope.rcpt_tos and self.event_handler.scripted(self.envelope.mail_from, "DATA command", "cutdatacmd"):
            self.transport.close()
            return
        sender = self.envelope.mail_from or ""
        if self.envelope.rcpt_tos and self.event_handler.scripted(sender, "DATA command", "stalldata"):
            with open(os.path.join(self.event_handler.spool, "held.log"), "a") as log:
                log.write(f"DATA {sender}\n")
            await asyncio.sleep(3600)
            return
        await super().smtp_DATA(arg)

    def _authenticate(self, mechanism, auth_data):
        self.event_handler.log_auth(self, mechanism, auth_data.login.decode(errors="replace"))
        result = super()._authenticate(mechanism, auth_data)
        if result.success:
            self.session.mechanism_used = mechanism
        return result


def main():
    # aiosmtpd 1.4 warns about its own use of a deprecated session field.
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--spool", required=True)
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--token", action="append", default=[])
    parser.add_argument("--size", type=int, default=1000000)
    options = parser.parse_args()

    users = dict(u.split(":", 1) for u in options.user)
    tokens = dict(t.split(":", 1) for t in options.token)
    peer = Peer(options.spool, users, tokens)

    def check(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode(errors="replace")
        ok = users.get(login) == auth_data.password.decode(errors="replace")
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(options.cert, options.key)

    def factory(starttls, require_tls):
        return lambda: PeerSMTP(peer, hostname="peer.test", data_size_limit=options.size, enable_SMTPUTF8=True,
                                tls_context=tls if starttls else None, require_starttls=starttls,
                                auth_require_tls=require_tls, authenticator=check, timeout=30)

    async def serve():
        loop = asyncio.get_running_loop()
        submission = await loop.create_server(factory(True, True), host="127.0.0.1", port=0)
        smtps = await loop.create_server(factory(False, False), host="127.0.0.1", port=0, ssl=tls)
        plain = await loop.create_server(factory(False, False), host="127.0.0.1", port=0)
        ports = [s.sockets[0].getsockname()[1] for s in (submission, smtps, plain)]
        print("READY", *ports, flush=True)
        # Ends with the test binary: its end closes our standard input.
        await loop.run_in_executor(None, sys.stdin.read)

    asyncio.run(serve())


if __name__ == "__main__":
    main()
