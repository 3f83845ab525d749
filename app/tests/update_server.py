"""Serves a folder over HTTPS on 127.0.0.1 for the updater tests.

update_server.py ROOT CERTS: makes a one-day self-signed certificate for
127.0.0.1 in CERTS (cert.pem, key.pem), prints the port it listens on, and
serves ROOT until its standard input closes.
"""
import http.server
import os
import sys

from https_server import make_certificate, serve

root, certs = sys.argv[1], sys.argv[2]
cert, key = os.path.join(certs, "cert.pem"), os.path.join(certs, "key.pem")
make_certificate(cert, key, days=1)


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass


serve(Handler, cert, key, until_input_closes=True)
