#!/usr/bin/python3
"""An HTTPS server on 127.0.0.1 for the model download tests.

    model_server.py CERT KEY MODEL_FILE REQUEST_LOG

Makes a self-signed certificate for 127.0.0.1 at CERT/KEY when they are
missing, serves MODEL_FILE at /<mode>/<name>, appends one line per request to
REQUEST_LOG ("<mode> <Range header or ->"), and prints its port on the first
line of standard output. The mode decides the answer:

  ok        200, or 206 from the requested offset
  fail503   503
  norange   200 with the whole file, Range or not
  r416      416 to a ranged request, else 200
  a416      416 to any request
  short     the right headers, then half the body and a closed connection
  slow      like ok, in small pieces with pauses
  trickle   like ok, but after 1.5 MiB a few bytes now and then until the
            client goes away (for cancelling mid-way)
  long      200 with a megabyte of extra bytes after the file
  badrange  206 from byte 0 to a ranged request, else 200
  wrong     200 with the file's bytes altered
  redirect  302 to /ok/<name>
"""

import http.server
import ssl
import sys
import threading
import time

from https_server import make_certificate, serve


def main():
    cert, key, model_file, request_log = sys.argv[1:5]
    make_certificate(cert, key, days=2)
    with open(model_file, "rb") as f:
        data = f.read()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_body(self, status, body, content_range=None, length=None, pieces=None):
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body) if length is None else length))
            if content_range:
                self.send_header("Content-Range", content_range)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                if pieces is None:
                    self.wfile.write(body)
                else:
                    pieces(body)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def ranged(self, start, mode_pieces=None):
            if start is None or start >= len(data):
                self.send_body(200, data, pieces=mode_pieces)
            else:
                self.send_body(206, data[start:], "bytes %d-%d/%d" % (start, len(data) - 1, len(data)),
                               pieces=mode_pieces)

        def do_GET(self):
            parts = self.path.split("/")
            mode = parts[1] if len(parts) > 2 else ""
            rng = self.headers.get("Range")
            with log_lock:
                with open(request_log, "a") as log:
                    log.write("%s %s\n" % (mode, rng or "-"))
            start = None
            if rng and rng.startswith("bytes=") and rng.endswith("-"):
                start = int(rng[6:-1])

            def slow(body):
                for i in range(0, len(body), 65536):
                    self.wfile.write(body[i:i + 65536])
                    self.wfile.flush()
                    time.sleep(0.005)

            def trickle(body):
                first = max(0, 1536 * 1024 - (start or 0))
                self.wfile.write(body[:first])
                self.wfile.flush()
                for i in range(first, len(body), 512):
                    self.wfile.write(body[i:i + 512])
                    self.wfile.flush()
                    time.sleep(0.01)

            if mode == "ok":
                self.ranged(start)
            elif mode == "fail503":
                self.send_body(503, b"busy")
            elif mode == "norange":
                self.send_body(200, data)
            elif mode == "r416":
                if start is not None:
                    self.send_body(416, b"", "bytes */%d" % len(data))
                else:
                    self.send_body(200, data)
            elif mode == "a416":
                self.send_body(416, b"", "bytes */%d" % len(data))
            elif mode == "short":
                body = data[start or 0:]
                self.send_body(206 if start else 200, body[:len(body) // 2],
                               "bytes %d-%d/%d" % (start, len(data) - 1, len(data)) if start else None,
                               length=len(body))
            elif mode == "slow":
                self.ranged(start, slow)
            elif mode == "trickle":
                self.ranged(start, trickle)
            elif mode == "long":
                self.send_body(200, data + b"\x00" * (1024 * 1024))
            elif mode == "badrange":
                if start is not None:
                    self.send_body(206, data, "bytes 0-%d/%d" % (len(data) - 1, len(data)))
                else:
                    self.send_body(200, data)
            elif mode == "wrong":
                self.send_body(200, bytes([data[0] ^ 1]) + data[1:])
            elif mode == "redirect":
                self.send_response(302)
                self.send_header("Location", "/ok/" + "/".join(parts[2:]))
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_body(404, b"no such mode")

    serve(Handler, cert, key)


if __name__ == "__main__":
    main()
