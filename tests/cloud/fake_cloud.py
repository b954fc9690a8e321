#!/usr/bin/env python3
"""A stand-in for the product's cloud, for tests: an HTTP/1.1 server on 127.0.0.1 (plain or TLS) that
answers each method and path as its scenario says and writes every request it receives to a
JSON-lines log.

  fake_cloud.py --log FILE [--tls --ca-dir DIR]

On start it prints "URL <base url>", with --tls "CA <ca file>", then "READY", each on a line of its own.
With --tls the server's certificate is signed by the test CA in DIR (made with openssl when DIR holds
none yet, so one CA serves every server of a test program); it names IP 127.0.0.1 and localhost.

POST /__scenario with a JSON object sets the answer to one method and path (query ignored):
  {"method": "GET", "path": "/x", "status": 200, "headers": [["Name", "value"], ...],
   "body": "text", "body_base64": "..." (exact bytes in place of body), "body_size": n (n bytes of "x"
   in place of body), "gzip": true (body sent compressed with Content-Encoding gzip), "content_length": n
   (declared in place of the real length), "stream_size": n (n bytes of "x" made as they are sent, in
   chunked transfer encoding, compressed on the way with "gzip"; sending stops when the client goes),
   "delay_ms": n, "hang": true (never answered), "close": true (connection closed unanswered),
   "trickle_ms": n (the headers at once, then the body one byte every n ms)}
Without a scenario a request is answered 200 with an empty body. Requests to /__scenario are not logged.

Each log line: {"method", "path" (raw path and query), "headers": [[name, value], ...] in the case and
order received, "body" (UTF-8, undecodable bytes replaced), "form": [[key, value], ...] (URL-encoded form
bodies, decoded in order), "parts": [{"headers": [[name, value], ...], "body": text, "body_base64": the exact
bytes}, ...] (multipart bodies)}.
"""

import argparse
import base64
import gzip
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCENARIOS = {}
SCENARIO_LOCK = threading.Lock()
LOG_LOCK = threading.Lock()
STOP = threading.Event()
LOG_PATH = None


def run_openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(ca_dir):
    """The test CA and a server certificate it signed, made once per folder."""
    os.makedirs(ca_dir, exist_ok=True)
    ca, server, key = (os.path.join(ca_dir, n) for n in ("ca.pem", "server.pem", "server.key"))
    if os.path.exists(server) and os.path.exists(key):
        return ca, server, key
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem.tmp", "-days", "2",
                "-subj", "/CN=Fake cloud test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=ca_dir)
    run_openssl("req", *ec, "-keyout", "server.key.tmp", "-out", "server.csr", "-subj", "/CN=localhost",
                cwd=ca_dir)
    with open(os.path.join(ca_dir, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run_openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem.tmp", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem.tmp", "-days", "2", "-extfile", "server.ext", cwd=ca_dir)
    for name in ("ca.pem", "server.key", "server.pem"):
        os.replace(os.path.join(ca_dir, name + ".tmp"), os.path.join(ca_dir, name))
    return ca, server, key


def parse_multipart(content_type, body):
    boundary = None
    for piece in content_type.split(";")[1:]:
        name, _, value = piece.strip().partition("=")
        if name.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return []
    parts = []
    for chunk in body.split(b"--" + boundary.encode())[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, content = chunk.partition(b"\r\n\r\n")
        if content.endswith(b"\r\n"):
            content = content[:-2]
        headers = []
        for line in head.split(b"\r\n"):
            if line:
                name, _, value = line.decode("utf-8", "replace").partition(":")
                headers.append([name, value.strip()])
        parts.append({"headers": headers, "body": content.decode("utf-8", "replace"),
                      "body_base64": base64.b64encode(content).decode("ascii")})
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (ssl.SSLError, ConnectionError, OSError):
            pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self):
        body = self.read_body()
        path_only = urllib.parse.urlsplit(self.path).path
        if self.command == "POST" and path_only == "/__scenario":
            scenario = json.loads(body)
            with SCENARIO_LOCK:
                SCENARIOS[(scenario.get("method", "GET"), scenario["path"])] = scenario
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        record = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                  "body": body.decode("utf-8", "replace")}
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("application/x-www-form-urlencoded") and self.command == "POST":
            record["form"] = [list(kv) for kv in urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True,
                                                                         encoding="utf-8", errors="replace")]
        if content_type.startswith("multipart/form-data"):
            record["parts"] = parse_multipart(content_type, body)
        with LOG_LOCK, open(LOG_PATH, "a", encoding="utf-8") as log:
            log.write(json.dumps(record) + "\n")
        with SCENARIO_LOCK:
            scenario = dict(SCENARIOS.get((self.command, path_only), {}))
        if scenario.get("delay_ms"):
            time.sleep(scenario["delay_ms"] / 1000.0)
        if scenario.get("hang"):
            STOP.wait()
            self.close_connection = True
            return
        if scenario.get("close"):
            self.close_connection = True
            return
        if "stream_size" in scenario:
            self.stream(int(scenario.get("status", 200)), int(scenario["stream_size"]), scenario.get("gzip"))
            return
        payload = scenario.get("body", "").encode("utf-8")
        if "body_base64" in scenario:
            payload = base64.b64decode(scenario["body_base64"])
        if "body_size" in scenario:
            payload = b"x" * int(scenario["body_size"])
        headers = [list(h) for h in scenario.get("headers", [])]
        if scenario.get("gzip"):
            payload = gzip.compress(payload)
            headers.append(["Content-Encoding", "gzip"])
        self.send_response(int(scenario.get("status", 200)))
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(scenario.get("content_length", len(payload))))
        self.end_headers()
        try:
            if scenario.get("trickle_ms"):
                self.wfile.flush()
                for i in range(len(payload)):
                    if STOP.wait(scenario["trickle_ms"] / 1000.0):
                        break
                    self.wfile.write(payload[i:i + 1])
                    self.wfile.flush()
            else:
                self.wfile.write(payload)
        except (ConnectionError, OSError):
            self.close_connection = True
        if "content_length" in scenario:
            self.close_connection = True

    def stream(self, status, size, compress):
        self.send_response(status)
        self.send_header("Transfer-Encoding", "chunked")
        if compress:
            self.send_header("Content-Encoding", "gzip")
        self.end_headers()
        packer = zlib.compressobj(6, zlib.DEFLATED, 31) if compress else None
        block = b"x" * (1 << 20)
        try:
            while size > 0:
                piece = block[:min(size, len(block))]
                size -= len(piece)
                data = packer.compress(piece) if packer else piece
                if packer and size == 0:
                    data += packer.flush()
                if data:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.write(b"0\r\n\r\n")
        except (ConnectionError, OSError):
            pass
        self.close_connection = True

    do_GET = answer
    do_POST = answer
    do_PUT = answer
    do_DELETE = answer


class Server(ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def get_request(self):
        sock, address = super().get_request()
        if self.context:
            # The handshake runs on the request's own thread, so a client that refuses the certificate
            # never holds up the others.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass


def main():
    global LOG_PATH
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--ca-dir")
    args = parser.parse_args()
    LOG_PATH = args.log
    open(LOG_PATH, "a").close()
    server = Server(("127.0.0.1", 0), Handler)
    scheme = "http"
    ca = None
    if args.tls:
        ca, cert, key = make_certificates(args.ca_dir or os.path.dirname(os.path.abspath(LOG_PATH)))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.context = context
        scheme = "https"
    print(f"URL {scheme}://127.0.0.1:{server.server_address[1]}", flush=True)
    if ca:
        print(f"CA {ca}", flush=True)
    print("READY", flush=True)
    try:
        server.serve_forever()
    finally:
        STOP.set()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
