#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A verifying front for an S3 test server that does not check signatures itself.

Every request's AWS Signature V4 is recomputed with botocore (AWS's own library) from the bytes that
arrived: the signed headers, the query, the payload digest in x-amz-content-sha256 (and that digest
against the body). A mismatch answers 403 SignatureDoesNotMatch as S3 does; only a request that
verifies goes on to the server, without its Authorization header.

Usage: sigv4_proxy.py LISTEN_PORT UPSTREAM_PORT ACCESS_KEY SECRET_KEY REGION STATE_DIR
  STATE_DIR/port      written once listening
  STATE_DIR/requests  one line per request: METHOD PATH STATUS BODY_BYTES
  STATE_DIR/cut       when present, holds a path fragment: the first PUT whose path contains it
                      gets half of its body read and the connection closed without an answer
  STATE_DIR/fail      likewise: the first PUT whose path contains it is answered 500 InternalError
"""
import datetime
import hashlib
import http.client
import http.server
import os
import re
import socket
import sys
import threading
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

LISTEN_PORT, UPSTREAM_PORT = int(sys.argv[1]), int(sys.argv[2])
ACCESS_KEY, SECRET_KEY, REGION, STATE = sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
SESSION_TOKEN = os.environ.get("PROXY_SESSION_TOKEN") or None  # when set, requests must carry it, signed
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
AUTH_RE = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, ?"
                     r"SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})$")
LOG_LOCK = threading.Lock()
MAX_SKEW = datetime.timedelta(minutes=15)


def s3_error(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message></Error>'
            % (code, message)).encode()


def expected_signature(method, path, headers, signed, amz_date):
    request = AWSRequest(method=method, url="http://%s%s" % (headers["host"], path))
    for name in signed:
        request.headers[name] = headers[name]
    request.context["timestamp"] = amz_date
    auth = S3SigV4Auth(Credentials(ACCESS_KEY, SECRET_KEY, SESSION_TOKEN), "s3", REGION)
    canonical = auth.canonical_request(request)
    if os.environ.get("PROXY_DEBUG"):
        sys.stderr.write("canonical request:\n%s\n---\n" % canonical)
    # botocore signs what it is given; the list of signed names must be the request's own.
    if auth.signed_headers(auth.headers_to_sign(request)) != ";".join(signed):
        return None
    return auth.signature(auth.string_to_sign(request, canonical), request)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, status, size):
        with LOG_LOCK, open(os.path.join(STATE, "requests"), "a") as log:
            log.write("%s %s %s %d\n" % (self.command, self.path, status, size))

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == "content-length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def refuse(self, status, code, message, size=0):
        self.record(status, size)
        self.answer(status, s3_error(code, message), [("Content-Type", "application/xml")])

    def cut_here(self, length):
        if not self.take_fault("cut"):
            return False
        self.rfile.read(length // 2)
        self.record("cut", length // 2)
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True
        return True

    def take_fault(self, name):
        path = os.path.join(STATE, name)
        try:
            with open(path) as f:
                fragment = f.read().strip()
        except FileNotFoundError:
            return False
        if self.command != "PUT" or not fragment or fragment not in self.path:
            return False
        os.unlink(path)
        return True

    def verify(self, body):
        headers = {k.lower(): v.strip() for k, v in self.headers.items()}
        match = AUTH_RE.match(headers.get("authorization", ""))
        if not match:
            return ("AccessDenied", "no V4 Authorization header")
        key, day, region, signed_names, signature = match.groups()
        if key != ACCESS_KEY:
            return ("InvalidAccessKeyId", "unknown access key")
        if region != REGION:
            return ("AuthorizationHeaderMalformed", "region %s, expected %s" % (region, REGION))
        signed = signed_names.split(";")
        for name in ("host", "x-amz-date", "x-amz-content-sha256"):
            if name not in signed:
                return ("AccessDenied", "%s is not signed" % name)
        if SESSION_TOKEN is not None and ("x-amz-security-token" not in signed
                                          or headers.get("x-amz-security-token") != SESSION_TOKEN):
            return ("InvalidToken", "session token missing or wrong")
        if any(name not in headers for name in signed):
            return ("AccessDenied", "a signed header is missing")
        amz_date = headers["x-amz-date"]
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        if abs(datetime.datetime.now(datetime.timezone.utc) - when) > MAX_SKEW or amz_date[:8] != day:
            return ("RequestTimeTooSkewed", "x-amz-date %s" % amz_date)
        body_digest = headers["x-amz-content-sha256"]
        if body_digest != "UNSIGNED-PAYLOAD" and body_digest != hashlib.sha256(body).hexdigest():
            return ("XAmzContentSHA256Mismatch", "the body does not have the declared digest")
        wanted = expected_signature(self.command, self.path, headers, signed, amz_date)
        if wanted != signature:
            return ("SignatureDoesNotMatch", "the signature does not match")
        return None

    def handle_any(self):
        if self.headers.get("Transfer-Encoding"):
            return self.refuse(411, "MissingContentLength", "chunked bodies are not accepted")
        length = int(self.headers.get("Content-Length") or 0)
        if self.cut_here(length):
            return
        body = self.rfile.read(length)
        if self.take_fault("fail"):
            return self.refuse(500, "InternalError", "We encountered an internal error. Please try again.", len(body))
        fault = self.verify(body)
        if fault:
            return self.refuse(403, fault[0], fault[1], len(body))
        upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM_PORT, timeout=60)
        forwarded = {k: v for k, v in self.headers.items() if k.lower() not in ("authorization", "expect")}
        upstream.request(self.command, self.path, body=body if length else None, headers=forwarded)
        response = upstream.getresponse()
        data = response.read()
        upstream.close()
        headers = [(k, v) for k, v in response.getheaders()
                   if k.lower() not in ("connection", "transfer-encoding", "content-length", "keep-alive")]
        if self.command == "HEAD":
            headers.append(("Content-Length", response.getheader("Content-Length", "0")))
        self.record(response.status, len(body))
        self.answer(response.status, data, headers)

    do_GET = do_PUT = do_HEAD = do_DELETE = do_POST = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", LISTEN_PORT), Handler)
with open(os.path.join(STATE, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(STATE, "port.tmp"), os.path.join(STATE, "port"))
server.serve_forever()
