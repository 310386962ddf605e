"""The small HTTP/1.1 server the stand-in peers share (the container engine on a Unix socket, the
instance-metadata services on TCP): each connection is served on a thread of its own; its request
(the bytes up to the blank line) is appended to a log file as it came, then the peer's answer
routine writes the reply. Also the reply forms the peers use."""
import socket
import threading
import time

_LOG_LOCK = threading.Lock()


def read_request(conn):
    """The request head with its blank line, or None when the peer closed before it ended."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def request_target(request):
    """The path of the request line ("" when it has none)."""
    parts = request.split(b"\r\n", 1)[0].split(b" ")
    return parts[1].decode("latin-1") if len(parts) >= 3 else ""


def send_length(conn, status, body, headers=b""):
    """One reply with a Content-Length, written at once."""
    conn.sendall(b"HTTP/1.1 " + status + b"\r\n" + headers + b"Content-Length: %d\r\n\r\n" % len(body) + body)


def send_chunked(conn, body, piece, pause=0.001):
    """The body in chunks of at most piece bytes; each size line and its data go out in separate
    writes, pause seconds apart."""
    for start in range(0, len(body), piece):
        part = body[start:start + piece]
        conn.sendall(b"%x\r\n" % len(part))
        time.sleep(pause)
        conn.sendall(part + b"\r\n")
    conn.sendall(b"0\r\n\r\n")


def serve(server, log, answer):
    """Accepts connections for ever. answer(conn, request) writes the reply; a peer that goes away
    meanwhile ends only its own connection."""

    def handle(conn):
        with conn:
            request = read_request(conn)
            if request is None:
                return
            with _LOG_LOCK, open(log, "ab") as f:
                f.write(request)
            try:
                answer(conn, request)
            except (BrokenPipeError, ConnectionResetError):
                pass

    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()
