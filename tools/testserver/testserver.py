#!/usr/bin/python3
"""A test update server for the Orvan updater: serves a repository made by packettool on
127.0.0.1 and answers "/serverinfo", "/infolist", "/filteredinfolist", "/download/<file>",
"/querydeltalist" and "/prepare" the way the client expects them, with knobs that make it
misbehave on purpose. See README.md beside this file.

Only the loopback address is ever bound. The server stops by itself after --idle-timeout
seconds without a request, and on SIGTERM or SIGINT.
"""

import argparse
import http
import json
import os
import re
import signal
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "packettool"))
import packettool  # noqa: E402  (encode_cuint, build_repository)

HOST = "127.0.0.1"
BLOCK = 65536

DEFAULT_SERVER_INFO = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    "<server_info>\n"
    "  <tag>orvan-test</tag>\n"
    "  <name>Тестовый сервер обновлений</name>\n"
    "  <city>Москва</city>\n"
    "  <organization>Orvan</organization>\n"
    "  <contact_info>\n"
    "    <phone>+7 000 000-00-00</phone>\n"
    "    <person>Дежурный</person>\n"
    "  </contact_info>\n"
    "</server_info>\n"
).encode("utf-8")

# Synthetic files of any size, made on the fly: /download/synthetic-<bytes>.bin
SYNTHETIC = re.compile(r"^synthetic-(\d+)\.bin$")
PAIR = re.compile(r'([^\s=]+)="([^"]*)"')


def synthetic_block():
    # A fixed pseudo-random block: compressible data would hide nothing here, but keep it honest.
    import random
    rng = random.Random(20261212)
    return bytes(rng.getrandbits(8) for _ in range(BLOCK))


def safe_file_name(name):
    # Names come from the request: nothing outside the repository's folders is ever served.
    return bool(name) and not any(c in name for c in "/\\\0") and name not in (".", "..")


def natural_key(version):
    """Versions in the client's order for plain versions: digit runs as numbers, letters
    without case."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part.lower())
            for part in re.findall(r"\d+|\D+", version)]


class Repository:
    """The packets, descriptions and files of one packettool repository."""

    def __init__(self, root):
        self.root = root
        self.manifest_stamp = None
        self.reload()
        self.info_dir = os.path.join(root, "info")
        self.download_dir = os.path.join(root, "download")

    def reload(self):
        """Reads the manifest again when it has changed since it was read: packets added to a
        served repository (the run command's newer updater) are offered from the next request."""
        path = os.path.join(self.root, "repository.json")
        stamp = os.stat(path).st_mtime_ns
        if stamp == self.manifest_stamp:
            return
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
        self.packets = {p["full_name"]: p for p in manifest["packets"]}
        self.deltas = {d["full_name"]: d for d in manifest["deltas"]}
        self.manifest_stamp = stamp

    def info_names(self):
        names = [n[:-5] for n in os.listdir(self.info_dir) if n.endswith(".info")]
        return sorted(names)

    def newest_versions(self):
        """Packet name -> its newest listed version, from one listing of the folder."""
        newest = {}
        for full_name in self.info_names():
            packet, _, version = full_name.partition("-")
            if packet not in newest or natural_key(version) > natural_key(newest[packet]):
                newest[packet] = version
        return newest

    def info_bytes(self, name, newest=None):
        """The description of a full name; for a bare packet name (the client's synchronisation
        asks for those) the newest listed version of it. A request for many names passes one
        newest_versions() for all of them: listing the folder per name made the server, not the
        client, the slow side of a large synchronisation."""
        if not safe_file_name(name):
            return None
        if "-" not in name:
            version = (self.newest_versions() if newest is None else newest).get(name)
            if version is None:
                return None
            name += "-" + version
        path = os.path.join(self.info_dir, name + ".info")
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def download_path(self, name):
        if not safe_file_name(name):
            return None
        path = os.path.join(self.download_dir, name)
        return path if os.path.isfile(path) else None


class Control:
    """Knobs a test sets by writing control.json into the state folder; read at every request.
    The prepare counters start again whenever the file's content changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.text = None
        self.data = {}
        self.polls = {}

    def current(self):
        try:
            with open(self.path, "rb") as f:
                text = f.read()
        except OSError:
            text = b""
        with self.lock:
            if text != self.text:
                self.text = text
                try:
                    self.data = json.loads(text.decode("utf-8")) if text.strip() else {}
                except ValueError as e:
                    sys.stderr.write("control.json unreadable: %s\n" % e)
                    self.data = {}
                self.polls = {}
            return self.data

    def count_poll(self, key):
        with self.lock:
            self.polls[key] = self.polls.get(key, 0) + 1
            return self.polls[key]


def line(tag, attrs):
    """An info line as the client's own request lines are written: every pair followed by a blank."""
    out = "<" + tag + " "
    for k, v in attrs:
        out += '%s="%s" ' % (k, v)
    return out + "/>\n"


def parse_lines(body, tag):
    """The info lines of a request body up to the first empty line, as lists of pairs."""
    result = []
    for raw in body.decode("latin-1").split("\n"):
        if raw == "":
            break
        if not raw.startswith("<" + tag):
            continue
        result.append(dict(PAIR.findall(raw[len(tag) + 1:])))
    return result


class Reply:
    """What to send: a status and a body (bytes, or a length with a block source)."""

    def __init__(self, status=200, body=b"", content_type="text/plain", length=None, source=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.length = len(body) if length is None else length
        self.source = source  # callable giving an iterator of blocks, for files too large to hold

    def chunks(self):
        if self.source is None:
            for i in range(0, len(self.body), BLOCK):
                yield self.body[i:i + BLOCK]
        else:
            yield from self.source()


def file_reply(path):
    def source():
        with open(path, "rb") as f:
            while True:
                data = f.read(BLOCK)
                if not data:
                    return
                yield data

    return Reply(200, content_type="application/octet-stream", length=os.path.getsize(path),
                 source=source)


def synthetic_reply(block, length):
    def source():
        left = length
        while left > 0:
            data = block[: min(left, BLOCK)]
            left -= len(data)
            yield data

    return Reply(200, content_type="application/octet-stream", length=length, source=source)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OrvanTestServer"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), fmt % args))

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_PUT(self):
        self.serve("PUT")

    # ---------------------------------------------------------------------------------------

    def serve(self, method):
        srv = self.server
        srv.touch()
        # The request line as sent: http.server folds a leading "//" in self.path.
        target = self.requestline.split(" ")[1] if self.requestline.count(" ") >= 2 else self.path
        path = target
        if path.lower().startswith("http://"):  # absolute form: we were asked as a proxy
            rest = path[7:]
            slash = rest.find("/")
            path = rest[slash:] if slash >= 0 else "/"
        path = path.split("?", 1)[0]

        length = int(self.headers.get("Content-Length") or 0)
        body = self.read_body(length, path)
        headers = "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())
        srv.log_request_record(method, target, headers, body)

        # A held route answers once the test has taken "hold" off it again: a step the client
        # cannot pass before the test has done what must come first.
        while srv.control.current().get("routes", {}).get(path, {}).get("hold"):
            time.sleep(0.05)
            srv.touch()

        control = srv.control.current()
        route = control.get("routes", {}).get(path, {})
        if "raw_hex" in route:
            # The whole response, byte for byte, then the connection closes: for replies that
            # are not even HTTP.
            try:
                self.wfile.write(bytes.fromhex(route["raw_hex"]))
                # Then a flood: these bytes again and again, for a reply that never ends.
                if "flood_hex" in route:
                    unit = bytes.fromhex(route["flood_hex"])
                    block = unit * max(1, BLOCK // len(unit))
                    left = int(route.get("flood_bytes", 0))
                    while left > 0:
                        self.wfile.write(block[:left])
                        left -= min(left, len(block))
            except OSError:
                pass
            self.abort()
            srv.touch()
            return
        if "status" in route or "body" in route or "body_hex" in route:
            body_bytes = bytes.fromhex(route["body_hex"]) if "body_hex" in route \
                else route.get("body", "").encode("utf-8")
            reply = Reply(route.get("status", 200), body_bytes,
                          route.get("content_type", "text/plain"))
        else:
            reply = self.answer(method, path, body, control)
        self.send(reply, route)
        srv.touch()

    def read_body(self, length, path):
        """The request body. While the route holds read_throttle_ms it is taken a piece at a time
        (read_chunk_size bytes, 4096 by default) with that pause after each: a server that takes a
        large request in slowly. The knob is read again for every piece, so a test that takes it
        off has the rest read at once. A body cut short by the client is what arrived."""
        if length <= 0:
            return b""
        parts = []
        left = length
        while left > 0:
            route = self.server.control.current().get("routes", {}).get(path, {})
            pause = float(route.get("read_throttle_ms", 0)) / 1000.0
            piece = max(1, int(route.get("read_chunk_size", 4096))) if pause else left
            data = self.rfile.read(min(piece, left))
            if not data:
                break
            parts.append(data)
            left -= len(data)
            self.server.touch()
            if pause:
                time.sleep(pause)
        return b"".join(parts)

    def answer(self, method, path, body, control):
        repo = self.server.repo
        repo.reload()
        if method == "GET" and path == "/serverinfo":
            text = control.get("serverinfo")
            return Reply(200, text.encode("utf-8") if text is not None else DEFAULT_SERVER_INFO,
                         "text/xml")
        if method == "GET" and path == "/infolist":
            out = "".join(line("rv_il", [("full_name", n)]) for n in repo.info_names()) + "\n"
            return Reply(200, out.encode("latin-1"))
        if method == "POST" and path == "/filteredinfolist":
            files = []
            newest = repo.newest_versions()
            for req in parse_lines(body, "req_pkginfo"):
                data = repo.info_bytes(req.get("name", ""), newest)
                if data is not None:
                    files.append(data)
            out = packettool.encode_cuint(len(files))
            out += b"".join(packettool.encode_cuint(len(d)) for d in files)
            out += b"".join(files)
            return Reply(200, out, "application/octet-stream")
        if method == "GET" and path.startswith("/download/"):
            name = urllib.parse.unquote_to_bytes(path[len("/download/"):]).decode("latin-1")
            m = SYNTHETIC.match(name)
            if m:
                return synthetic_reply(self.server.synthetic, int(m.group(1)))
            fpath = repo.download_path(name)
            if fpath is None:
                return Reply(404, b"Not Found: " + name.encode("latin-1", "replace"))
            return file_reply(fpath)
        if method == "POST" and path == "/querydeltalist":
            out = ""
            for req in parse_lines(body, "req_deltadesc"):
                src = req.get("src_pkg", "")
                pkt = repo.packets.get(src)
                if pkt is None or req.get("src_size") != str(pkt["msi_size"]) \
                        or req.get("src_hash_value") != pkt["msi_sha256"]:
                    continue
                for d in repo.deltas.values():
                    if d["src_package"] == src:
                        out += line("rv_deltadesc", [("pkg", d["target"]),
                                                     ("src_ver", src.split("-", 1)[1]),
                                                     ("delta_size", str(d["delta_size"]))])
            return Reply(200, (out + "\n").encode("latin-1"))
        if method == "POST" and path == "/prepare":
            return Reply(200, self.prepare(body, control).encode("latin-1"))
        return Reply(404, b"Not Found")

    def prepare(self, body, control):
        repo = self.server.repo
        polls = control.get("prepare_polls", {})
        words = control.get("prepare_word", {})
        faults = set(control.get("fault", []))
        out = ""
        for req in parse_lines(body, "req_prepare"):
            pkg = req.get("pkg", "")
            src = req.get("src_ver", "")
            pkt = repo.packets.get(pkg)
            if pkt is None or pkg in faults:
                out += line("rv_prepare", [("pkg", pkg), ("status", "fault"), ("size", "0"),
                                           ("msg", "refused")])
                continue
            # A delta only when the client's installer is the one the delta starts from.
            delta = None
            if src:
                d = repo.deltas.get("%s-from-%s" % (pkg, src))
                base = repo.packets.get("%s-%s" % (pkt["name"], src))
                if d and base and req.get("src_size") == str(base["msi_size"]) \
                        and req.get("hash") == "sha256" \
                        and req.get("src_hash_value") == base["msi_sha256"]:
                    delta = d
            key = pkg + "|" + (src if delta else "")
            n = self.server.control.count_poll(key)
            status = words.get(pkg, "prepare") if n <= int(polls.get(pkg, 0)) else "ready"
            attrs = [("pkg", pkg), ("status", status)]
            if delta:
                attrs.append(("src_ver", src))
                attrs.append(("size", str(delta["delta_size"])))
            else:
                attrs.append(("size", str(pkt["msiz_size"])))
            attrs.append(("msg", "ok"))
            out += line("rv_prepare", attrs)
        return out + "\n"

    # ---------------------------------------------------------------------------------------

    def send(self, reply, knobs):
        """Writes the reply by hand so that every byte on the wire is known: status line,
        Content-Type, Content-Length (or Transfer-Encoding: chunked), extra headers."""
        try:
            phrase = http.HTTPStatus(reply.status).phrase
        except ValueError:
            phrase = "Unknown"
        chunked = bool(knobs.get("chunked"))
        no_length = bool(knobs.get("no_length"))
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\n" % (reply.status, phrase, reply.content_type)
        if chunked:
            head += "Transfer-Encoding: chunked\r\n"
        elif not no_length:
            head += "Content-Length: %d\r\n" % reply.length
        for name, value in knobs.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
        if no_length:
            head += "Connection: close\r\n"
        head += "\r\n"
        # Interim replies (1xx) ahead of every reply, as some servers and proxies send them.
        interim = self.server.control.current().get("interim_hex")
        if interim:
            self.wfile.write(bytes.fromhex(interim))
        drip_head = knobs.get("drip_head_ms")
        if drip_head:
            # The head a byte at a time: a reply whose status line and headers take their time.
            try:
                for byte in head.encode("latin-1"):
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(drip_head / 1000.0)
            except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
                self.close_connection = True
                return
        else:
            self.wfile.write(head.encode("latin-1"))

        drop_after = knobs.get("drop_after")
        stall_after = knobs.get("stall_after")
        corrupt = knobs.get("corrupt")
        corrupt_at = reply.length // 2 if corrupt is True else corrupt
        throttle = knobs.get("throttle_ms", 0) / 1000.0
        piece = int(knobs.get("chunk_size", 1000 if chunked else 4096 if throttle else BLOCK))
        offset = 0
        try:
            for data in reply.chunks():
                for i in range(0, len(data), piece):
                    part = bytearray(data[i:i + piece])
                    if corrupt_at is not None and offset <= corrupt_at < offset + len(part):
                        part[corrupt_at - offset] ^= 0xFF
                    for limit, action in ((drop_after, "drop"), (stall_after, "stall")):
                        if limit is not None and offset + len(part) > limit:
                            self.write_body(bytes(part[: max(0, limit - offset)]), chunked)
                            self.wfile.flush()
                            if action == "stall":
                                time.sleep(float(knobs.get("stall_seconds", 60)))
                            self.abort()
                            return
                    self.write_body(bytes(part), chunked)
                    offset += len(part)
                    if throttle:
                        self.wfile.flush()
                        time.sleep(throttle)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            self.close_connection = True
            return
        if no_length:
            self.abort()

    def write_body(self, data, chunked):
        if not data:
            return
        if chunked:
            self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        else:
            self.wfile.write(data)

    def abort(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, repo, state):
        super().__init__((HOST, 0), Handler)
        self.repo = repo
        self.state = state
        self.control = Control(os.path.join(state, "control.json"))
        self.log_path = os.path.join(state, "requests.log")
        self.log_lock = threading.Lock()
        self.last = time.monotonic()
        self.synthetic = synthetic_block()
        open(self.log_path, "wb").close()

    def touch(self):
        self.last = time.monotonic()

    def log_request_record(self, method, target, headers, body):
        # "<method> <target> <header bytes> <body bytes>\n", the headers ("Name: value\r\n" each,
        # in the order received), the body byte for byte, "\n".
        head = headers.encode("latin-1")
        record = ("%s %s %d %d\n" % (method, target, len(head), len(body))).encode("latin-1") \
            + head + body + b"\n"
        with self.log_lock:
            with open(self.log_path, "ab") as f:
                f.write(record)


def blackhole():
    """A listener whose backlog is full: a connect to it gets no answer at all, which is how a
    connect time-out shows on the loopback address."""
    lsock = socket.socket()
    lsock.bind((HOST, 0))
    lsock.listen(0)
    port = lsock.getsockname()[1]
    fillers = []
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((HOST, port))
        except (BlockingIOError, OSError):
            pass
        fillers.append(s)
    time.sleep(0.2)
    return lsock, fillers, port


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--state", required=True,
                   help="folder for port, pid, requests.log, control.json and the repository")
    p.add_argument("--repo", help="a packettool repository (default: STATE/repo, made when missing)")
    p.add_argument("--key", help="private key for a repository made here (default: the test key)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--idle-timeout", type=float, default=300.0,
                   help="seconds without a request after which the server ends")
    a = p.parse_args(argv)

    os.makedirs(a.state, exist_ok=True)
    repo_dir = a.repo or os.path.join(a.state, "repo")
    if not os.path.isfile(os.path.join(repo_dir, "repository.json")):
        key_path = a.key or os.path.join(HERE, "..", "..", "tests", "fixtures", "keys",
                                         "test_private_key.pem")
        packettool.build_repository(repo_dir, packettool.load_private_key(key_path), seed=a.seed)

    server = Server(Repository(repo_dir), a.state)
    hole = blackhole()
    port = server.server_address[1]

    stopping = threading.Event()

    def stop(*_):
        if not stopping.is_set():
            stopping.set()
            threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def watchdog():
        while not stopping.wait(1.0):
            if time.monotonic() - server.last > a.idle_timeout:
                sys.stderr.write("idle for %.0f s: stopping\n" % a.idle_timeout)
                stop()

    threading.Thread(target=watchdog, daemon=True).start()

    write_atomically(os.path.join(a.state, "pid"), "%d\n" % os.getpid())
    # Read by the tests: "<port> <port of a listener that never answers>"
    write_atomically(os.path.join(a.state, "port"), "%d %d\n" % (port, hole[2]))
    sys.stderr.write("serving %s on %s:%d\n" % (repo_dir, HOST, port))
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        hole[0].close()
        for s in hole[1]:
            s.close()
        for name in ("port", "pid"):
            try:
                os.remove(os.path.join(a.state, name))
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
