"""What the tests' HTTPS servers share: a self-signed certificate for
127.0.0.1 and a threaded server on a free port of 127.0.0.1 that prints its
port on the first line of standard output."""
import http.server
import os
import ssl
import subprocess
import sys
import threading


def make_certificate(cert, key, days):
    """Makes cert and key (PEM) for 127.0.0.1, unless both are there."""
    if os.path.exists(cert) and os.path.exists(key):
        return
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", str(days), "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def serve(handler, cert, key, until_input_closes=False):
    """Serves handler over TLS for ever, or until standard input closes."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    if until_input_closes:
        def watch_input():
            sys.stdin.read()
            server.shutdown()

        threading.Thread(target=watch_input, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()
