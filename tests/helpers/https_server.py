#!/usr/bin/python3
"""A scripted HTTPS server for the tests: the contact endpoint, the code host.

Usage: https_server.py DIR CERT KEY

Listens on 127.0.0.1 at a free port and writes that port to DIR/port. Each
request is recorded as DIR/request-N.json (method, path, headers) and
DIR/request-N.body (the raw body); when the body is JSON with image.data, the
decoded image is written to DIR/request-N.image. The answer is read from
DIR/reply.json at each request:
  {"status": 200, "body": "...", "headers": {...},
   "delay": seconds before answering, "stall": true to send the headers and
   half of the body and then stop,
   "pad": a number of filler bytes sent after the body,
   "no_length": true to send no Content-Length (the body ends with the connection),
   "endless": true to send filler after the body until the client goes away}
"""
import base64
import http.server
import json
import os
import ssl
import sys
import threading
import time

directory, cert, key = sys.argv[1:4]
counter_lock = threading.Lock()
counter = [0]


def next_index():
    with counter_lock:
        counter[0] += 1
        return counter[0]


def write_atomically(path, data):
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        index = next_index()
        base = os.path.join(directory, "request-%d" % index)
        try:
            data = json.loads(body)["image"]["data"]
            write_atomically(base + ".image", base64.b64decode(data, validate=True))
        except Exception:
            pass
        write_atomically(base + ".body", body)
        meta = {"method": self.command, "path": self.path,
                "headers": [[k.lower(), v] for k, v in self.headers.items()]}
        write_atomically(base + ".json", json.dumps(meta).encode())

        with open(os.path.join(directory, "reply.json")) as f:
            reply = json.load(f)
        time.sleep(reply.get("delay", 0))
        payload = reply.get("body", "").encode()
        pad = reply.get("pad", 0)
        endless = reply.get("endless", False)
        self.send_response(reply.get("status", 200))
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        if endless or reply.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(payload) + pad))
        self.end_headers()
        if reply.get("stall"):
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            time.sleep(30)
            return
        self.wfile.write(payload)
        try:
            filler = b"x" * 65536
            while endless or pad > 0:
                piece = filler if endless else filler[:pad]
                self.wfile.write(piece)
                pad -= len(piece)
        except (ConnectionError, ssl.SSLError):
            pass  # the client stopped reading

    do_GET = do_POST


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes are part of the tests


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = Server(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
write_atomically(os.path.join(directory, "port"), str(server.server_address[1]).encode())
server.serve_forever()
