"""Shared fixture of the system tier.

Every script runs as process 1 of its own namespaces (run-in-namespace), so daemons that the
programs under test start are re-parented to the test, which reaps them and reads their exit
status. SystemTestCase gives each test an empty install directory, /var/log and /var/run, a
syslog socket at /dev/log, and helpers to install the stand-in agent and run programs.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

BIN = os.environ.get("TAVRIN_BIN", "")
STAND_IN = os.environ.get("TAVRIN_STAND_IN", "")
INSTALL_DIR = "/opt/Veldmark"
AGENT_PATH = INSTALL_DIR + "/tavrin-sensor"
STAND_IN_PLAN = INSTALL_DIR + "/stand-in.plan"
STAND_IN_LOG = INSTALL_DIR + "/stand-in.log"

SYSLOG_LINE = re.compile(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^\[:]+)\[(\d+)\]: (.*)$", re.S)
LOG_DAEMON = 3 << 3
LOG_ERR = 3
LOG_INFO = 6


class SyslogLine:
    def __init__(self, priority, ident, pid, message):
        self.priority, self.ident, self.pid, self.message = priority, ident, pid, message

    def __repr__(self):
        return f"<{self.priority}> {self.ident}[{self.pid}]: {self.message}"


class SyslogReader:
    """A datagram socket at /dev/log that collects what programs send to syslog. A thread
    drains it all the time: a full socket queue would block the senders."""

    def __init__(self, path="/dev/log"):
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.path = path
        self.lines = []
        self.errors = []
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join()
        self.sock.close()
        os.unlink(self.path)
        if self.errors:
            raise AssertionError(f"malformed syslog datagrams: {self.errors}")

    def _receive(self):
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            text = data.decode("utf-8", "replace").rstrip("\n\0")
            match = SYSLOG_LINE.match(text)
            with self.changed:
                if match:
                    self.lines.append(SyslogLine(int(match[1]), match[2], int(match[3]), match[4]))
                else:
                    self.errors.append(text)
                self.changed.notify_all()

    def clear(self):
        with self.changed:
            self.lines.clear()

    def messages(self):
        with self.changed:
            return [line.message for line in self.lines]

    def wait_for(self, message, timeout=10.0, count=1):
        """Waits until `message` (a string, or a compiled regex) has been seen `count` times;
        returns the matching lines."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = [l for l in self.lines if _matches(message, l.message)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [l.message for l in self.lines]
                    raise AssertionError(f"no {message!r} x{count} in syslog; seen: {seen}")
                self.changed.wait(left)


def _matches(pattern, text):
    if isinstance(pattern, str):
        return text == pattern
    return pattern.fullmatch(text) is not None


def program(name):
    path = os.path.join(BIN, name)
    if not os.access(path, os.X_OK):
        raise AssertionError(f"{path} is not built")
    return path


def _clear(directory, keep=()):
    for entry in os.listdir(directory):
        if entry in keep:
            continue
        path = os.path.join(directory, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            subprocess.run(["rm", "-rf", path], check=True)
        else:
            os.unlink(path)


def reap_all():
    """Kills every process of the namespace but this one and collects them."""
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                os.kill(int(entry), signal.SIGKILL)
            except ProcessLookupError:
                pass
    while True:
        try:
            pid, _ = os.waitpid(-1, 0)
        except ChildProcessError:
            return


def wait_exit(pid, timeout=10.0):
    """Waits for a child (or a daemon re-parented to us) to end; returns its wait status."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return status
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} still running after {timeout}s")
        time.sleep(0.02)


def wait_until(condition, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class SystemTestCase(unittest.TestCase):
    def setUp(self):
        if os.getpid() != 1:
            self.skipTest("system tests run through run-in-namespace")
        for directory in (INSTALL_DIR, "/var/log", "/var/run"):
            _clear(directory)
        self.syslog = SyslogReader()

    def tearDown(self):
        reap_all()
        self.syslog.close()

    # The stand-in agent.
    def install_stand_in(self, *plan):
        subprocess.run(["cp", STAND_IN, AGENT_PATH], check=True)
        with open(STAND_IN_PLAN, "w") as f:
            f.write("".join(line + "\n" for line in plan))

    def stand_in_log(self):
        try:
            with open(STAND_IN_LOG) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stand_in_starts(self):
        starts = []
        for line in self.stand_in_log():
            if line.startswith("start "):
                starts.append(dict(field.split("=", 1) for field in line.split()[1:]))
        return starts

    def stand_in_signals(self):
        return [int(line.split()[1]) for line in self.stand_in_log() if line.startswith("signal ")]

    def run_program(self, name, *args, timeout=20):
        return subprocess.run([program(name), *args], capture_output=True, text=True, timeout=timeout)


def main():
    result = unittest.main(exit=False, verbosity=2).result
    # As process 1 the interpreter must leave through _exit: nothing else would reap it.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0 if result.wasSuccessful() else 1)
