"""Serves a folder over HTTPS on 127.0.0.1 for the updater tests.

update_server.py ROOT CERTS: makes a one-day self-signed certificate for
127.0.0.1 in CERTS (cert.pem, key.pem), prints the port it listens on, and
serves ROOT until its standard input closes.
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading

root, certs = sys.argv[1], sys.argv[2]
cert, key = os.path.join(certs, "cert.pem"), os.path.join(certs, "key.pem")
subprocess.run(
    ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
     "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
     "-addext", "subjectAltName=IP:127.0.0.1"],
    check=True, capture_output=True)


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)


def watch_input():
    sys.stdin.read()
    server.shutdown()


threading.Thread(target=watch_input, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()
