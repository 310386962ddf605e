#!/usr/bin/env python3
"""Stand-in instance-metadata services: plain HTTP/1.1 on one TCP address and port (port 80 of the
link-local endpoint in a test's network namespace, whose /etc/hosts also gives the third
provider's host name that address), answering each path from a plan.

    fake_metadata_servers.py ADDRESS PORT LOG PLAN
    fake_metadata_servers.py --prepare-namespace ADDRESS HOST HOSTS_COPY

The second form readies the private network and mount namespaces of an end-to-end test: ADDRESS
becomes an address of loopback, and a copy of /etc/hosts (at HOSTS_COPY) that also gives HOST that
address is bind-mounted over /etc/hosts.

Each request (the bytes up to its blank line) is appended to LOG as it came; "ready" is printed
once the socket listens. PLAN is a JSON file read at every connection, so one server plays every
case of a suite:

    {"/path?query": {"body": "text", "mode": "length"}, ...}

A path that is not in the plan gets 404. Modes:
  length     200 with Content-Length (default)
  chunked    200 chunked in pieces of 5 bytes
  trickle    200 with Content-Length, the head and the body written a few bytes at a time
  not-found  404 with the body
  slow       the reply (as length) starts after 3 seconds, beyond the agent's 2-second limit
"""
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "HttpStandIn"))
from http_stand_in import request_target, send_chunked, send_length, serve  # noqa: E402

OK = b"200 OK"
NOT_FOUND = b"404 Not Found"


def trickle(conn, body):
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    for start in range(0, len(reply), 4):
        conn.sendall(reply[start:start + 4])
        time.sleep(0.02)


def reply(conn, entry):
    if entry is None:
        send_length(conn, NOT_FOUND, b"")
        return
    body = entry.get("body", "").encode()
    mode = entry.get("mode", "length")
    if mode == "slow":
        time.sleep(3)
    if mode in ("length", "slow"):
        send_length(conn, OK, body)
    elif mode == "chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        send_chunked(conn, body, 5)
    elif mode == "trickle":
        trickle(conn, body)
    elif mode == "not-found":
        send_length(conn, NOT_FOUND, body)
    else:
        raise SystemExit(f"unknown mode {mode!r}")


def prepare_namespace(address, host, hosts_copy):
    subprocess.run(["ip", "-4", "address", "add", f"{address}/32", "dev", "lo"], check=True)
    with open("/etc/hosts") as f:
        names = f.read()
    with open(hosts_copy, "w") as f:
        f.write(names + f"{address} {host}\n")
    subprocess.run(["mount", "--bind", hosts_copy, "/etc/hosts"], check=True)


def main():
    if sys.argv[1] == "--prepare-namespace":
        prepare_namespace(*sys.argv[2:5])
        return
    address, port, log, plan = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(16)

    def answer(conn, request):
        with open(plan) as f:
            answers = json.load(f)
        reply(conn, answers.get(request_target(request)))

    serve(server, log, answer)


if __name__ == "__main__":
    main()
