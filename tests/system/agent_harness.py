"""The built agent under its supervisor, for the scripts that run it: a test case that installs
tavrin-sensor, starts tavrind with a settings store and finds the running agent, and a reader of
the agent's trace log."""

import os
import re
import resource
import shutil
import signal
import subprocess

import settings_store
from harness import AGENT_PATH, SystemTestCase, program, wait_exit, wait_until

TRACE_LOG = "/var/log/tavrin-sensor.log"
TRACE_LINE = re.compile(r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} (.*)\t\((\d+)\) \[\d+\]\x1b\[0m$", re.S)
SYS_RT_SIGTIMEDWAIT = 128  # x86-64


def trace(tid=None):
    """The trace log's messages, those of one thread when tid is given. A message may span several
    lines of the file (the error manager's reports do); the last one carries the thread id."""
    try:
        with open(TRACE_LOG, errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    found = []
    for record in re.findall(r"[^\x1b]*\x1b\[0m\n", text):
        match = TRACE_LINE.match(record.rstrip("\n"))
        assert match, f"malformed trace line {record!r}"
        if tid is None or int(match[2]) == tid:
            found.append(match[1])
    assert text.endswith("\x1b[0m\n") or not text, f"unfinished trace line {text[-200:]!r}"
    return found


def waiting_for_signals(pid):
    """True while the main thread sits in sigwait."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] == str(SYS_RT_SIGTIMEDWAIT)
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


class AgentTestCase(SystemTestCase):
    def setUp(self):
        super().setUp()
        shutil.copy(program("tavrin-sensor"), AGENT_PATH)

    def start(self, settings=None, core_hard_limit=resource.RLIM_INFINITY, store=True):
        """Starts tavrind, without the privilege to raise resource limits, and returns its pid.
        With `store` the settings store is written first, holding `settings` (TRACE at debug
        unless given)."""
        if store:
            values = {"TRACE": b"debug"}
            values.update(settings or {})
            settings_store.write(values)
        self.syslog.clear()

        def limit_core():
            resource.setrlimit(resource.RLIMIT_CORE, (0, core_hard_limit))

        launched = subprocess.run(["setpriv", "--bounding-set", "-sys_resource", program("tavrind")],
                                  preexec_fn=limit_core, capture_output=True, text=True, timeout=20)
        self.assertEqual(launched.returncode, 0, launched.stderr)
        self.supervisor = self.syslog.wait_for("starting")[0].pid
        return self.supervisor

    def agent(self, previous=None):
        """The supervisor's running agent (another than `previous`), once it waits for signals."""
        def find():
            try:
                with open(f"/proc/{self.supervisor}/task/{self.supervisor}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except FileNotFoundError:
                return None
            for child in children:
                if child != previous and waiting_for_signals(child):
                    return child
            return None
        return wait_until(find, what="an agent waiting for signals")

    def stop_supervisor(self):
        os.kill(self.supervisor, signal.SIGTERM)
        status = wait_exit(self.supervisor)
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, hex(status))

    def agent_exit(self, agent):
        """The agent's end as tavrind reported it."""
        pattern = re.compile(rf"tavrin-sensor \[{agent}\] (exited with status \d+|terminated by .*)")
        return self.syslog.wait_for(pattern)[0].message

    def exited_agent(self, status):
        """The pid of the agent that tavrind saw exit with this status."""
        line = self.syslog.wait_for(re.compile(rf"tavrin-sensor \[(\d+)\] exited with status {status}"))[0]
        return int(re.search(r"\[(\d+)\]", line.message)[1])
