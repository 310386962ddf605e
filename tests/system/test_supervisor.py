"""tavrind end to end: daemon start, pid file, signal forwarding, restarts and their limit,
command-line errors; the agent is the stand-in, the supervisor's words come from syslog."""

import os
import re
import signal
import subprocess
import unittest

from harness import LOG_DAEMON, LOG_ERR, LOG_INFO, SystemTestCase, main, program, wait_exit, wait_until

PID_FILE = "/var/run/tavrind.pid"


class SupervisorTest(SystemTestCase):
    def start_supervisor(self, *args):
        """Starts tavrind, which daemonises; returns the daemon's pid once its pid file holds it."""
        earlier = self.syslog.messages().count("starting")
        launched = self.run_program("tavrind", *args)
        self.assertEqual(launched.returncode, 0, launched.stderr)
        pid = self.syslog.wait_for("starting", count=earlier + 1)[-1].pid
        wait_until(lambda: _read(PID_FILE) == f"{pid}\n", what=f"pid file holding {pid}")
        return pid

    def wait_starts(self, count):
        return wait_until(lambda: len(self.stand_in_starts()) >= count and self.stand_in_starts(),
                          what=f"{count} agent starts")

    def agent_pid(self, start_index=-1):
        return int(self.wait_starts(1)[start_index]["pid"])

    def assert_exit_status(self, pid, expected, timeout=10.0):
        status = wait_exit(pid, timeout)
        self.assertTrue(os.WIFEXITED(status), f"wait status {status:#x}")
        self.assertEqual(os.WEXITSTATUS(status), expected)
        # Its last words were sent before it ended; let the reader catch up with them.
        self.assertTrue(any(l.pid == pid for l in self.syslog.wait_for("exiting", count=1)))

    def test_starts_agent_with_pid_file_and_full_signal_mask(self):
        self.install_stand_in("wait")
        # A longer stale id must not survive in the pid file.
        with open(PID_FILE, "w") as f:
            f.write("123456789012345\n")
        pid = self.start_supervisor()
        starting = self.syslog.wait_for("starting")[0]
        self.assertEqual((starting.ident, starting.priority), ("tavrind", LOG_DAEMON | LOG_INFO))
        start = self.wait_starts(1)[0]
        self.assertEqual(start["argc"], "1")
        self.assertEqual(start["argv0"], "tavrin-sensor")
        self.assertEqual(start["ppid"], str(pid))
        self.assertEqual(start["mask"], "full")
        # The pid file is close-on-exec: the agent holds no descriptor of it.
        fds = f"/proc/{start['pid']}/fd"
        self.assertFalse(any(os.path.samefile(os.path.join(fds, fd), PID_FILE) for fd in os.listdir(fds)))

    def test_second_supervisor_fails_on_the_lock(self):
        self.install_stand_in("wait")
        first = self.start_supervisor()
        self.assertEqual(os.stat(PID_FILE).st_mode & 0o777, 0o600)
        self.wait_starts(1)
        self.run_program("tavrind")
        refused = self.syslog.wait_for(re.compile(r"Couldn't lock PID/lock file: .+"))[0]
        self.assertEqual(refused.priority, LOG_DAEMON | LOG_ERR)
        self.assertNotEqual(refused.pid, first)
        self.assert_exit_status(refused.pid, 1)
        self.assertEqual(_read(PID_FILE), f"{first}\n")
        self.assertEqual(len(self.stand_in_starts()), 1)

    def test_unopenable_pid_file_ends_before_any_start(self):
        self.install_stand_in("wait")
        os.mkdir(PID_FILE)
        launched = self.run_program("tavrind")
        self.assertEqual(launched.returncode, 0, launched.stderr)
        refused = self.syslog.wait_for("Couldn't open PID/lock file: Is a directory")[0]
        self.assertEqual(refused.priority, LOG_DAEMON | LOG_ERR)
        self.assert_exit_status(refused.pid, 1)
        self.assertEqual(self.syslog.messages(), ["starting", refused.message, "exiting"])
        self.assertEqual(self.stand_in_starts(), [])

    def test_forwards_signals_and_ends_when_agent_exits(self):
        self.install_stand_in("wait")
        pid = self.start_supervisor()
        agent = self.agent_pid()
        os.kill(pid, signal.SIGHUP)
        wait_until(lambda: signal.SIGHUP in self.stand_in_signals(), what="forwarded SIGHUP")
        os.kill(pid, signal.SIGTERM)
        self.assert_exit_status(pid, 0)
        self.assertEqual(self.stand_in_signals(), [signal.SIGHUP, signal.SIGTERM])
        self.assertIn(f"tavrin-sensor [{agent}] exited with status 15", self.syslog.messages())
        self.assertEqual(self.syslog.messages()[-1], "exiting")
        self.assertEqual(len(self.stand_in_starts()), 1)

    def test_sigint_is_forwarded(self):
        self.install_stand_in("wait")
        pid = self.start_supervisor()
        agent = self.agent_pid()
        os.kill(pid, signal.SIGINT)
        self.assert_exit_status(pid, 0)
        self.assertIn(f"tavrin-sensor [{agent}] exited with status 2", self.syslog.messages())

    def test_sigquit_is_forwarded_and_the_aborted_agent_restarted(self):
        self.install_stand_in("wait", "wait")
        pid = self.start_supervisor()
        first = self.agent_pid()
        os.kill(pid, signal.SIGQUIT)
        second = int(self.wait_starts(2)[1]["pid"])
        self.assertNotEqual(first, second)
        self.syslog.wait_for(f"tavrin-sensor [{first}] terminated by signal Aborted")
        self.assertEqual(self.stand_in_signals(), [signal.SIGQUIT])

    def test_agent_exit_of_its_own_ends_supervisor_with_zero(self):
        self.install_stand_in("exit 3")
        pid = self.start_supervisor()
        self.assert_exit_status(pid, 0)
        agent = self.agent_pid()
        self.assertIn(f"tavrin-sensor [{agent}] exited with status 3", self.syslog.messages())
        self.assertEqual(len(self.stand_in_starts()), 1)
        # The lock is released on the way out: the file can be locked again.
        import fcntl
        with open(PID_FILE, "r+") as f:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_agent_exit_is_seen_when_started_with_sigchld_ignored(self):
        self.install_stand_in("exit 4 300")
        ignore = lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        launched = subprocess.run([program("tavrind")], preexec_fn=ignore, timeout=20)
        self.assertEqual(launched.returncode, 0)
        pid = self.syslog.wait_for("starting")[0].pid
        self.assert_exit_status(pid, 0)
        agent = self.agent_pid()
        self.assertIn(f"tavrin-sensor [{agent}] exited with status 4", self.syslog.messages())

    def test_eleventh_quick_crash_ends_supervisor_by_default(self):
        self.install_stand_in(*["signal 11"] * 12)
        pid = self.start_supervisor()
        self.assert_exit_status(pid, 1, timeout=20)
        self.assertEqual(len(self.stand_in_starts()), 11)
        crashes = [m for m in self.syslog.messages() if m.endswith("terminated by signal Segmentation fault")]
        self.assertEqual(len(crashes), 11)
        self.assertEqual(self.syslog.messages()[-2:], ["Respawn count exceeded maximum", "exiting"])

    def test_limit_zero_allows_a_single_start(self):
        self.install_stand_in("signal 9", "wait")
        pid = self.start_supervisor("-n", "0")
        self.assert_exit_status(pid, 1)
        self.assertEqual(len(self.stand_in_starts()), 1)
        self.assertIn("Respawn count exceeded maximum", self.syslog.messages())

    def test_a_long_enough_life_resets_the_count(self):
        # Limit 1, window 1 s: quick, slow, quick deaths. The slow one sets the count back to 1,
        # so the third start happens; without the reset the second death would end it.
        self.install_stand_in("signal 6", "signal 6 1300", "signal 6", "wait")
        pid = self.start_supervisor("-n", "1", "-t", "1")
        self.assert_exit_status(pid, 1)
        self.assertEqual(len(self.stand_in_starts()), 3)

    def test_quick_deaths_count_against_a_custom_window(self):
        self.install_stand_in("signal 6 300", "signal 6 300", "wait")
        pid = self.start_supervisor("-n", "1", "-t", "5")
        self.assert_exit_status(pid, 1)
        self.assertEqual(len(self.stand_in_starts()), 2)

    def test_stop_and_continue_are_logged_without_restart(self):
        self.install_stand_in("stop", "wait")
        pid = self.start_supervisor()
        agent = self.agent_pid()
        self.syslog.wait_for(f"tavrin-sensor [{agent}] stopped by signal Stopped (signal)")
        os.kill(agent, signal.SIGCONT)
        self.syslog.wait_for(f"tavrin-sensor [{agent}] resumed")
        os.kill(agent, signal.SIGSTOP)
        self.syslog.wait_for(f"tavrin-sensor [{agent}] stopped by signal Stopped (signal)", count=2)
        os.kill(agent, signal.SIGCONT)
        self.syslog.wait_for(f"tavrin-sensor [{agent}] resumed", count=2)
        # Still the first agent, still supervised: a forwarded SIGTERM ends both.
        os.kill(pid, signal.SIGTERM)
        self.assert_exit_status(pid, 0)
        self.assertEqual(len(self.stand_in_starts()), 1)

    def test_agent_dies_with_its_supervisor(self):
        self.install_stand_in("wait")
        pid = self.start_supervisor()
        agent = self.agent_pid()
        os.kill(pid, signal.SIGKILL)
        wait_exit(pid)
        status = wait_exit(agent)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL)

    def test_missing_agent_program(self):
        pid = self.start_supervisor()
        self.assert_exit_status(pid, 0)
        failed = self.syslog.wait_for("exec of tavrin-sensor failed: No such file or directory")[0]
        self.assertEqual(failed.priority, LOG_DAEMON | LOG_ERR)
        self.assertIn(f"tavrin-sensor [{failed.pid}] exited with status 1", self.syslog.messages())

    def test_malformed_command_lines(self):
        cases = [
            (["-n", "5x"], "option requires an argument -- 'n'"),
            (["-t", "1.5"], "option requires an argument -- 't'"),
            (["-n", ""], "option requires an argument -- 'n'"),
            (["-t"], "option requires an argument -- 't'"),
            (["-n"], "option requires an argument -- 'n'"),
            (["-x"], "invalid option -- 'x'"),
            (["-n", "3", "-q"], "invalid option -- 'q'"),
        ]
        self.install_stand_in("wait")
        for args, message in cases:
            with self.subTest(args=args):
                self.syslog.clear()
                result = self.run_program("tavrind", *args)
                self.assertEqual(result.returncode, 1)
                self.syslog.wait_for("exiting")
                self.assertEqual(self.syslog.messages(), [message, "exiting"])
                self.assertEqual(self.syslog.lines[0].priority, LOG_DAEMON | LOG_ERR)
        self.assertFalse(os.path.exists(PID_FILE))
        self.assertEqual(self.stand_in_starts(), [])


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


if __name__ == "__main__":
    main()
