"""tavrin-sensor end to end: the built agent runs under tavrind in the test's namespaces and
answers its signals. What it did is read from its trace log (by thread id), its exit status as
the supervisor reports it in syslog, and /proc of each of its threads."""

import os
import resource
import signal
import subprocess

import settings_store
from agent_harness import AgentTestCase, trace, waiting_for_signals
from harness import INSTALL_DIR, main, program, wait_exit, wait_until

# What the start leaves in the main thread's trace at debug level, in this order among the lines
# of the components it starts: the first event bus comes up from the embedded configuration and
# activates its channels, the first and the last of them here.
START_STEPS = [
    "Channel 12 version 0 / 0",
    "Channel 212 version 0 / 0",
]
# What the exit handlers leave among the components' own stop lines: the agent stop (its buses
# retired, the component manager released); the update hook, closing the record store, shutting
# the storage manager down and the self-update exec (with no update pending) say nothing when they
# succeed.
STOP_STEPS = [
    "Module's 'tavrin-sensor' CanUnloadNow() has returned FALSE.",
]

FAULT_SIGNALS = {signal.SIGILL, signal.SIGABRT, signal.SIGFPE, signal.SIGSEGV, signal.SIGBUS}
# Never blockable, and the C library's two internal real-time signals.
NOT_BLOCKABLE = {signal.SIGKILL, signal.SIGSTOP, 32, 33}


def contains_in_order(messages, expected):
    """Whether every one of `expected` occurs in `messages`, in that order."""
    rest = iter(messages)
    return all(any(message == wanted for message in rest) for wanted in expected)


def status_field(pid, task, name):
    with open(f"/proc/{pid}/task/{task}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    raise AssertionError(f"no {name} for task {task}")


def signals_of(mask_hex):
    mask = int(mask_hex, 16)
    return {n for n in range(1, 65) if mask & (1 << (n - 1))}


class AgentTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.hidden = []

    def tearDown(self):
        super().tearDown()
        for path in self.hidden:
            subprocess.run(["umount", path], check=True)

    def signal_taken(self, agent, sig):
        """Waits until the agent has taken the signal and is back in sigwait."""
        wait_until(lambda: sig not in signals_of(status_field(agent, agent, "ShdPnd")), what="the signal taken")
        wait_until(lambda: waiting_for_signals(agent), what="the agent back in sigwait")

    def test_signal_table(self):
        # (signal, sent to the supervisor rather than the agent, expected outcome)
        table = [
            (signal.SIGHUP, True, "reload"),
            (signal.SIGUSR1, False, "ignored"),
            (signal.SIGUSR2, False, "ignored"),
            (signal.SIGPIPE, False, "ignored"),
            (signal.SIGALRM, False, "ignored"),
            (signal.SIGCHLD, False, "ignored"),
            (signal.SIGRTMIN + 3, False, "ignored"),
            (signal.SIGHUP, False, "reload"),
            (signal.SIGINT, True, "exit"),
            (signal.SIGTERM, True, "exit"),
            (signal.SIGQUIT, True, "abort"),
        ]
        agent = None
        for sig, via_supervisor, outcome in table:
            with self.subTest(signal=signal.Signals(sig).name if sig < signal.SIGRTMIN else sig):
                if agent is None:
                    # AFLAGS with high bits: the agent keeps only the low half.
                    self.start({"AFLAGS": settings_store.u32(0xFFFF0001)}, core_hard_limit=0)
                    agent = self.agent()
                before = trace(agent)
                os.kill(self.supervisor if via_supervisor else agent, sig)
                if outcome == "reload":
                    wait_until(lambda: len(trace(agent)) > len(before), what="the reload line")
                    self.assertEqual(trace(agent)[len(before):], ["AFLAGS updated to 1. error_log is now ON"])
                    self.assertTrue(waiting_for_signals(agent))
                elif outcome == "ignored":
                    # Consumed, not left pending, and nothing said; the agent goes on waiting.
                    self.signal_taken(agent, sig)
                    self.assertEqual(trace(agent), before)
                elif outcome == "exit":
                    self.assertEqual(self.agent_exit(agent), f"tavrin-sensor [{agent}] exited with status {sig}")
                    stop = trace(agent)[len(before):]
                    self.assertTrue(contains_in_order(stop, STOP_STEPS), stop)
                    # The start loaded the record store, which the stop wrote back.
                    self.assertTrue(os.path.isfile(os.path.join(INSTALL_DIR, "Registry.bin")))
                    status = wait_exit(self.supervisor)
                    self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0)
                    agent = None
                elif outcome == "abort":
                    self.assertEqual(self.agent_exit(agent), f"tavrin-sensor [{agent}] terminated by signal Aborted")
                    # No exit handler runs on an abort.
                    self.assertEqual(trace(agent)[len(before):], ["caught SIGQUIT, generating core dump."])
                    restarted = self.agent(previous=agent)
                    self.assertNotEqual(restarted, agent)
                    self.stop_supervisor()
                    agent = None
        self.assertEqual(settings_store.values()["AFLAGS"], settings_store.u32(0xFFFF0001))

    def test_start_brings_the_bus_up_and_sigterm_stops_every_thread(self):
        self.start()
        agent = self.agent()
        # The start brings the bus up (what else it says depends on the host's firmware tables and
        # on which components found what they need).
        before = trace(agent)
        self.assertTrue(contains_in_order(before, START_STEPS), before)
        # The bus's dispatch pool (at least four workers) and its two queues run beside the main
        # thread and the lookaside tuning thread.
        self.assertGreaterEqual(len(os.listdir(f"/proc/{agent}/task")), 2 + 4 + 2)
        os.kill(agent, signal.SIGTERM)
        # A thread left running, or one that the stop could not join, would keep the agent from
        # this ordinary exit.
        self.assertEqual(self.agent_exit(agent), f"tavrin-sensor [{agent}] exited with status 15")
        self.assertTrue(contains_in_order(trace(agent)[len(before):], STOP_STEPS), trace(agent)[len(before):])
        status = wait_exit(self.supervisor)
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0)

    def test_every_thread_blocks_all_but_the_fault_signals(self):
        # tavrind starts the agent with every signal blocked; the faults must come free again.
        self.start()
        agent = self.agent()
        tasks = [int(t) for t in os.listdir(f"/proc/{agent}/task")]
        others = [t for t in tasks if t != agent]
        self.assertGreaterEqual(len(others), 1, "the lookaside tuning thread runs")
        expected = set(range(1, 65)) - FAULT_SIGNALS - NOT_BLOCKABLE

        def blocked(task):
            try:
                return signals_of(status_field(agent, task, "SigBlk"))
            except FileNotFoundError:
                return expected  # the thread has ended meanwhile

        # A thread the C library is still creating blocks every signal for a moment.
        for task in others:
            try:
                wait_until(lambda: blocked(task) == expected, timeout=5, what=f"thread {task}'s mask")
            except AssertionError:
                self.assertEqual(blocked(task), expected, f"thread {task}")
        # While in sigwait the main thread's waited signals are taken off its mask; the faults
        # are never on it.
        self.assertFalse(signals_of(status_field(agent, agent, "SigBlk")) & FAULT_SIGNALS)
        self.stop_supervisor()

    def test_core_size(self):
        for hard, limit_line, message in [
            (resource.RLIM_INFINITY, ["unlimited", "unlimited"], None),
            (0, ["0", "0"], "Cannot set an unlimited core size: ERRNO=1 (Operation not permitted)"),
        ]:
            with self.subTest(hard_limit=hard):
                self.start(core_hard_limit=hard)
                agent = self.agent()
                with open(f"/proc/{agent}/limits") as f:
                    line = next(l for l in f if l.startswith("Max core file size"))
                self.assertEqual(line.split()[4:6], limit_line)
                failures = [m for m in trace(agent) if m.startswith("Cannot set an unlimited core size")]
                self.assertEqual(failures, [message] if message else [])
                self.stop_supervisor()

    def test_library_loading_failure_ends_before_the_agent_starts(self):
        # An empty file bound over the system's OpenSSL makes it unopenable.
        libssl = os.path.realpath("/usr/lib/x86_64-linux-gnu/libssl.so.3")
        empty = "/var/run/empty"
        open(empty, "w").close()
        subprocess.run(["mount", "--bind", empty, libssl], check=True)
        self.hidden.append(libssl)
        self.start(store=False)
        agent = self.exited_agent(1)
        self.assertEqual(trace(agent), ["Unable to open ssl libraries", "unable to initialize dynamic libraries."])
        self.assertFalse(os.path.exists(settings_store.PATH), "the settings store was opened")

    def test_start_failure_exits_with_the_status_low_byte(self):
        # A directory where the store belongs cannot be opened: 0xC0000022.
        os.mkdir(settings_store.PATH)
        self.start(store=False)
        agent = self.exited_agent(0x22)
        self.assertEqual(trace(agent), ["Failed opening simple store file /opt/Veldmark/tavrinstore: "
                                        "ERRNO=21 (Is a directory)",
                                        "Failed simple store initialization: STATUS=0xC0000022"])

    def test_control_tool_update_rereads_the_trace_level(self):
        self.start()
        agent = self.agent()
        before = trace(agent)
        result = subprocess.run([program("tavrinctl"), "-s", "--trace=err", "--update"],
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The flags line is written at the level in force when the signal came (debug)...
        wait_until(lambda: len(trace(agent)) > len(before), what="the reload line")
        self.assertEqual(trace(agent)[len(before):], ["AFLAGS updated to 0. error_log is now OFF"])
        # ...and the next one no more, at the level read back then (err).
        self.signal_taken(agent, signal.SIGHUP)
        os.kill(agent, signal.SIGHUP)
        self.signal_taken(agent, signal.SIGHUP)
        self.assertEqual(trace(agent)[len(before):], ["AFLAGS updated to 0. error_log is now OFF"])
        self.stop_supervisor()


if __name__ == "__main__":
    main()
