#!/usr/bin/env python3
# A client outside our code against the benchmark's Dovecot: what a warm churn
# round costs any client, and whether Dovecot's TLS sessions stall there.
#
# Two STARTTLS sessions select INBOX (CONDSTORE); per round A enters IDLE,
# another client (doveadm) adds a keyword to 5,000 messages and expunges
# 2,500, and A ends IDLE: even rounds as the account does (read until 150 ms
# of quiet, DONE, a NOOP after 300 ms without an answer), odd rounds with DONE
# and a NOOP in one write. The time from doveadm's return until the
# completions, and the lines heard in IDLE and after DONE, are printed; a
# round with no answer in 15 s is a stall and ends the run. Then B catches up
# and 200 messages are delivered into the Maildir, as the benchmark's
# redelivery does. One thread reads each connection: what TLS has buffered is
# read before any wait on the socket.
#
# With a mailbox loaded by account_sync_bench (KS_BENCH_HOLD=FILE keeps its
# server up before anything is timed; the port is the STARTTLS one of the
# configuration it names):
#   idle_done_probe.py PORT DOVECOT_CONF MAILDIR [ROUNDS] [plain]
# The mailbox is changed (messages expunged, files added): use it for
# nothing else afterwards.
import os, queue, select, shutil, socket, ssl, subprocess, sys, time

PORT = int(sys.argv[1]); CONF = sys.argv[2]; MAILDIR = sys.argv[3]
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 8
PLAIN = len(sys.argv) > 5 and sys.argv[5] == "plain"
USER, PASSWORD = "bench", "bench-password"

class Conn:
    def __init__(self, name):
        self.name = name
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        self.lines = queue.Queue()
        self.buf = b""
        self.tag = 0
        self.readline_plain()  # greeting
        if not PLAIN:
            self.sock.sendall(b"s STARTTLS\r\n")
            self.readline_plain()
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")
        self.data = self.buf
        self.sock.setblocking(False)
        self.command("LOGIN %s %s" % (USER, PASSWORD))

    def readline_plain(self):
        while b"\r\n" not in self.buf:
            self.buf += self.sock.recv(4096)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def pump(self, timeout):
        # one thread: read what is buffered in TLS first, then wait on the socket
        if not self.lines.empty():
            return
        deadline = time.monotonic() + timeout
        while self.lines.empty():
            if not (hasattr(self.sock, "pending") and self.sock.pending()):
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                r, _, _ = select.select([self.sock], [], [], left)
                if not r:
                    return
            try:
                chunk = self.sock.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            if not chunk:
                raise EOFError(self.name + " closed")
            self.data += chunk
            while b"\r\n" in self.data:
                line, self.data = self.data.split(b"\r\n", 1)
                self.lines.put((time.monotonic(), line))

    def get(self, timeout):
        self.pump(timeout)
        if self.lines.empty():
            raise queue.Empty
        return self.lines.get_nowait()

    def send(self, text):
        self.sock.setblocking(True); self.sock.sendall(text.encode() + b"\r\n"); self.sock.setblocking(False)

    def command(self, text, timeout=30):
        self.tag += 1
        tag = "%s%d" % (self.name, self.tag)
        self.send(tag + " " + text)
        return self.wait_tag(tag, timeout)

    def wait_tag(self, tag, timeout):
        untagged = 0
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None, untagged
            try:
                _, line = self.get(left)
            except queue.Empty:
                return None, untagged
            if line.startswith(tag.encode() + b" "):
                return line, untagged
            untagged += 1

def doveadm(*args, pump=None):
    p = subprocess.Popen(["/usr/bin/doveadm", "-c", CONF] + list(args), stdout=subprocess.DEVNULL)
    while p.poll() is None:
        if pump:
            pump.pump(0.01)
            pump.heard_during += pump.lines.qsize(); pump.lines = queue.Queue()
        else:
            time.sleep(0.01)
    assert p.returncode == 0

def uids(first, step, count):
    return ",".join(str(first + i * step) for i in range(count))

a = Conn("a"); b = Conn("b")
for c in (a, b):
    print(c.name, c.command("SELECT INBOX (CONDSTORE)")[0])
stalls = 0
for r in range(ROUNDS):
    a.tag += 1; idle_tag = "a%d" % a.tag
    a.send(idle_tag + " IDLE")
    # wait for "+ idling"
    while True:
        _, line = a.get(10)
        if line.startswith(b"+"):
            break
    time.sleep(0.8)
    a.heard_during = 0
    first = 10 + r % 10
    doveadm("flags", "add", "-u", USER, "$Churn%d" % r, "mailbox", "INBOX", "uid", uids(first, 10, 5000), pump=a)
    exp = uids(r + 1, 20, 2500)  # a different 2,500 each round
    doveadm("expunge", "-u", USER, "mailbox", "INBOX", "uid", exp, pump=a)
    t0 = time.monotonic()
    a.pump(0); heard = a.heard_during
    immediate = r % 2 == 1
    if not immediate:
        # as ours: read until 150 ms quiet, then DONE
        while True:
            try:
                when, line = a.get(0.15)
                heard += 1
            except queue.Empty:
                break
    td = time.monotonic()
    noop = immediate
    if immediate:
        a.tag += 1; noop_tag = "a%d" % a.tag
        a.send("DONE\r\n" + noop_tag + " NOOP")
        line, n = a.wait_tag(idle_tag, 15)
        if line is not None:
            line2, n2 = a.wait_tag(noop_tag, 15)
            n += n2
    else:
        a.send("DONE")
        line, n = a.wait_tag(idle_tag, 0.3)
        if line is None:
            noop = True
            a.tag += 1; noop_tag = "a%d" % a.tag
            a.send(noop_tag + " NOOP")
            line, n2 = a.wait_tag(idle_tag, 15)
            n += n2
            if line is not None:
                line2, n3 = a.wait_tag(noop_tag, 15)
                n += n3
    answered = time.monotonic() - td
    stall = line is None
    stalls += stall
    print("round %d (%s): heard in IDLE %d lines; %s; everything %.3f s after doveadm returned, %.3f s after DONE (%d more lines, noop %s)" %
          (r, "immediate" if immediate else "after 0.3 s", heard, "STALL: no answer" if stall else "answered", time.monotonic() - t0, answered, n, noop), flush=True)
    if stall:
        break
    # B catches up as our second connection does; then new mail is delivered
    print("  b noop:", b.command("NOOP")[1], "untagged")
    src = os.path.join(MAILDIR, "cur")
    names = sorted(os.listdir(src))[:200]
    owner = os.stat(MAILDIR)
    for i, name in enumerate(names):
        target = os.path.join(MAILDIR, "new", "17%08d.R%dM%d.bench" % (r, r, i))
        shutil.copy(os.path.join(src, name), target)
        os.chown(target, owner.st_uid, owner.st_gid)
    print("  a noop:", a.command("NOOP")[1], "untagged; b fetch:",
          b.command("UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 1)", 60)[1])
    a.command("UID FETCH 1:* (FLAGS)", 60)
    time.sleep(1)
print("stalls:", stalls)
