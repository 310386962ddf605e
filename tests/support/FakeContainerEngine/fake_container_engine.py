#!/usr/bin/env python3
"""A stand-in container engine: HTTP/1.1 on a Unix socket, answering the four queries the
container actor sends with canned documents, in one of several reply modes.

    fake_container_engine.py SOCKET LOG [MODE | @MODE_FILE]

Each request (the bytes up to its blank line) is appended to LOG as it came.
"ready" is printed once the socket listens. With @MODE_FILE the mode is read from that file at
every connection, so one engine serves a whole test suite. Modes:
  length        200 with Content-Length (default)
  chunked       200 chunked, chunks split across writes
  not-found     404 with a JSON body
  not-found-empty  404 with an empty chunked body
  stall         the reply starts after 3 seconds
  large-length  200 with a 40 KiB body by Content-Length
  large-chunked 200 with a 600 KiB chunked body (the document padded with spaces)
  bad-json      200 with a body that is not JSON
  close         200 by Content-Length, the connection closed as soon as it is written
  close-early   the connection closes once the request is read
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "HttpStandIn"))
from http_stand_in import request_target, send_chunked, serve  # noqa: E402

DOCUMENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "documents")


def document_for(path):
    if path.startswith("/containers/") and path.endswith("/json"):
        name = "container.json"
    elif path.startswith("/images/") and path.endswith("/json"):
        name = "image.json"
    elif path in ("/version", "/info"):
        name = path[1:] + ".json"
    else:
        return None
    with open(os.path.join(DOCUMENTS, name), "rb") as f:
        return f.read()


def reply(conn, mode, body):
    if body is None:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    if mode == "stall":
        time.sleep(3)
    if mode in ("length", "stall"):
        conn.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    elif mode == "chunked":
        conn.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n")
        send_chunked(conn, body, 7)
    elif mode == "not-found":
        text = b'{"message":"No such container"}'
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n" % len(text) + text)
    elif mode == "not-found-empty":
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
    elif mode == "large-length":
        padded = body + b" " * (40 * 1024 - len(body))
        conn.sendall(head + b"Content-Length: %d\r\n\r\n" % len(padded) + padded)
    elif mode == "large-chunked":
        padded = body + b" " * (600 * 1024 - len(body))
        conn.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n")
        send_chunked(conn, padded, 16 * 1024)
    elif mode == "bad-json":
        text = b'{"Id": "abc", "State": {'
        conn.sendall(head + b"Content-Length: %d\r\n\r\n" % len(text) + text)
    elif mode == "close":
        conn.sendall(head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        conn.shutdown(socket.SHUT_WR)
    elif mode == "close-early":
        pass


def main():
    path, log = sys.argv[1], sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else "length"
    mode_file = mode[1:] if mode.startswith("@") else None
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(8)

    def answer(conn, request):
        current = mode
        if mode_file:
            with open(mode_file) as f:
                current = f.read().strip() or "length"
        reply(conn, current, document_for(request_target(request)))

    serve(server, log, answer)


if __name__ == "__main__":
    main()
