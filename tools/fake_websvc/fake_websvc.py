#!/usr/bin/env python3
"""A fake of farbridge's web service, for tests and the demo.

  --port 0            listen on any free port of 127.0.0.1; prints "LISTENING <port>"
  --cert/--key        the TLS certificate and key
  --account id:key:secret   tokens are checked: md5(key + nonce + secret); a reused nonce is refused
  --devices FILE      the body of the device-list reply
  --reply PATH=MODE   how PATH is answered: success, unsuccessful, fail, error500, notxml,
                      huge (5 MiB), close-early (before the headers), close-mid (mid-body), slow
  --record FILE       one JSON line per request: path, decoded query, headers, token_valid, nonce_reused
"""
import argparse
import hashlib
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

DEVICE_LIST_PATH = "/api/get_pt_devices_v2.php"


class State:
    def __init__(self, args):
        self.accounts = {}
        for acc in args.account or []:
            app_id, key, secret = acc.split(":", 2)
            self.accounts[app_id] = (key, secret)
        self.devices = b'<?xml version="1.0" encoding="UTF-8"?>\n<ptdev version="1.0"/>\n'
        if args.devices:
            with open(args.devices, "rb") as f:
                self.devices = f.read()
        self.replies = {}
        for r in args.reply or []:
            path, mode = r.split("=", 1)
            self.replies[path] = mode
        self.record = args.record
        self.nonces = set()
        self.lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-websvc"

    def log_message(self, fmt, *args):
        pass

    def _check(self, query):
        st = self.server.state
        app_id = query.get("appid", "")
        nonce = query.get("nonce", "")
        token = query.get("token", "")
        with st.lock:
            reused = nonce in st.nonces
            st.nonces.add(nonce)
        valid = False
        if app_id in st.accounts:
            key, secret = st.accounts[app_id]
            valid = hashlib.md5((key + nonce + secret).encode()).hexdigest() == token
        return valid, reused

    def _send(self, status, body, ctype="text/html; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        st = self.server.state
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        token_valid, nonce_reused = self._check(query)
        if st.record:
            line = json.dumps({"path": parsed.path, "query": query, "headers": dict(self.headers.items()),
                               "token_valid": token_valid, "nonce_reused": nonce_reused}, ensure_ascii=False)
            with st.lock, open(st.record, "a", encoding="utf-8") as f:
                f.write(line + "\n")
        if st.accounts and (not token_valid or nonce_reused):
            self._send(403, b"<html><body>refused</body></html>")
            return
        mode = st.replies.get(parsed.path, "default")
        if mode == "default":
            if parsed.path == DEVICE_LIST_PATH:
                self._send(200, st.devices, "text/xml; charset=utf-8")
            else:
                self._send(200, b"success")
        elif mode in ("success", "unsuccessful", "fail"):
            self._send(200, mode.encode())
        elif mode == "error500":
            self._send(500, b"<html><head><title>500</title></head><body>Internal error</body></html>")
        elif mode == "notxml":
            self._send(200, b"this is <not xml")
        elif mode == "huge":
            self._send(200, b"<ptdev>" + b"x" * (5 * 1024 * 1024) + b"</ptdev>")
        elif mode == "close-early":
            self.close_connection = True
            self.connection.close()
        elif mode == "close-mid":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"<ptdev>" + b"y" * 1000)
            self.wfile.flush()
            self.close_connection = True
            self.connection.close()
        elif mode == "slow":
            body = st.devices
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for i in range(0, len(body), 64):
                self.wfile.write(body[i:i + 64])
                self.wfile.flush()
                time.sleep(0.05)
            self.close_connection = True
        else:
            self._send(200, mode.encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--account", action="append")
    p.add_argument("--devices")
    p.add_argument("--reply", action="append")
    p.add_argument("--record")
    args = p.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(args)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("LISTENING %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
