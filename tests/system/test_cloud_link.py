"""The agent's cloud link end to end: the built tavrin-sensor, on its embedded configuration and
under tavrind, connects over TLS to the test cloud (the test-cloud program serving the
certificate this build pins) on the namespace's loopback, sends its reports, takes the cloud's
acknowledgements, answers a cloud request and takes events the cloud injects with typed fields,
reports the addresses added to and removed from an Ethernet interface and a new host name, and
after a reset of a connection whose frames were
never acknowledged comes back 32 s later and sends those frames again under the same TxIDs.

Event bodies are read twice, independently of the agent: by a small protobuf wire reader here
and by protoc --decode_raw, whose field numbers must agree."""

import json
import os
import re
import subprocess
import threading
import time
import unittest

from agent_harness import AgentTestCase, trace
from harness import main

CLOUD = os.environ.get("TAVRIN_TEST_CLOUD", "")
CERTIFICATE = os.environ.get("TAVRIN_TEST_CLOUD_CERTIFICATE", "")
KEY = os.environ.get("TAVRIN_TEST_CLOUD_KEY", "")

AGENT_ONLINE = 0x338000AC
OS_VERSION = 0x3200014E
CONNECTED = 0x32000139
DISCONNECTED = 0x3080021F
CLOUD_REQUEST_RECEIVED = 0x3080028E
# An event of the agent's configuration without fields of its own: a cloud request carries only
# the request id of the common tail.
PLAIN_CLOUD_EVENT = 0x308000E9
IPV4_ADDED = 0x308002E5
IPV4_REMOVED = 0x308002E8
CHECK_HOST_NAME = 0x3080034C
HOST_NAME_CHANGED = 0x3080034D
AGENT_VERSION = b"5.29.9403.0"
RECONNECT_WAIT = 32

EVENT_LINE = re.compile(r"connection (\d+): event TxID 0x([0-9a-f]+) 0x([0-9A-F]{8})")
CONNECT_LINE = re.compile(r"connection (\d+): CONNECT customer=(\w+) hardware=(\w+) agent=(\w+) boot=(\w+)")
ACK_LINE = re.compile(r"connection (\d+): ack TxID 0x([0-9a-f]+)")
FIELD_LINE = re.compile(r"    (\d+:(?:varint|fixed64|fixed32|bytes):[0-9a-f]*)(?: \".*\")?")


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def wire_fields(body):
    """The body's top-level fields: number -> list of ints (varint, fixed) or bytes."""
    fields, at = {}, 0
    while at < len(body):
        key, at = read_varint(body, at)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, at = read_varint(body, at)
        elif kind == 1:
            value, at = int.from_bytes(body[at:at + 8], "little"), at + 8
        elif kind == 5:
            value, at = int.from_bytes(body[at:at + 4], "little"), at + 4
        elif kind == 2:
            length, at = read_varint(body, at)
            value, at = body[at:at + length], at + length
        else:
            raise AssertionError(f"wire type {kind} in {body.hex()}")
        fields.setdefault(number, []).append(value)
    assert at == len(body), f"body overruns: {body.hex()}"
    return fields


def decode_raw_numbers(body):
    """The top-level field numbers protoc --decode_raw finds in the body."""
    decoded = subprocess.run(["protoc", "--decode_raw"], input=body, capture_output=True, timeout=20)
    assert decoded.returncode == 0, decoded.stderr
    return {int(m[1]) for m in re.finditer(rb"^(\d+)[: ]", decoded.stdout, re.M)}


def guid_layout(uuid_text):
    """A GUID text's 16 bytes as the agent stores them: the first three groups little-endian."""
    raw = bytes.fromhex(uuid_text.replace("-", ""))
    return raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:]


class Event:
    def __init__(self, connection, txid, event_id):
        self.connection, self.txid, self.event_id = connection, txid, event_id
        self.body = None
        self.words = []  # the fields as the cloud printed them, NUMBER:TYPE:VALUE

    @property
    def fields(self):
        return wire_fields(self.body)

    def __repr__(self):
        return f"<event {self.event_id:#x} TxID {self.txid:#x} on {self.connection}>"


class CloudProcess:
    """test-cloud as a child process: its lines are collected as they come, with the time each
    arrived; commands are written to it and wait for its answer."""

    def __init__(self, acks):
        self.process = subprocess.Popen(
            [CLOUD, "--certificate", CERTIFICATE, "--key", KEY, "--acks", acks, "--bodies"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_line(lambda line: line.startswith("listening on"))

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.changed.notify_all()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    def wait(self, condition, timeout=15.0, what="the cloud"):
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                value = condition()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    text = "\n".join(line for _, line in self.lines)
                    raise AssertionError(f"timed out waiting for {what}; the cloud said:\n{text}")
                self.changed.wait(left)

    def wait_line(self, matches, timeout=15.0):
        """The arrival time of the first line that matches."""
        return self.wait(lambda: next((t for t, line in self.lines if matches(line)), None), timeout)

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        self.wait_line(lambda line: line == "ok " + text)

    def events(self):
        found = []
        with self.changed:
            for _, line in self.lines:
                if match := EVENT_LINE.match(line):
                    found.append(Event(int(match[1]), int(match[2], 16), int(match[3], 16)))
                elif (field := FIELD_LINE.fullmatch(line)) and found:
                    found[-1].words.append(field[1])
                elif line.startswith("    body ") and found:
                    found[-1].body = bytes.fromhex(line[len("    body "):])
        return [event for event in found if event.body is not None]

    def inject(self, txid, event_id, *words):
        self.command(" ".join([f"inject {txid:x} {event_id:x}", *words]))

    def matching(self, pattern):
        with self.changed:
            return [pattern.fullmatch(line) for _, line in self.lines if pattern.fullmatch(line)]

    def acks(self):
        return [int(m[2], 16) for m in self.matching(ACK_LINE)]

    def violations(self):
        with self.changed:
            return [line for _, line in self.lines if line.startswith("violation")]


@unittest.skipUnless(CLOUD and CERTIFICATE and KEY, "no test cloud in this build")
class CloudLinkTest(AgentTestCase):
    def start_with_cloud(self, acks):
        self.cloud = CloudProcess(acks)
        self.addCleanup(self.cloud.stop)
        self.start()
        self.agent_pid = self.agent()

    def reports(self, connection=0):
        """The agent's three reports on a connection, by event id."""
        def arrived():
            seen = {e.event_id: e for e in self.cloud.events() if e.connection == connection}
            return seen if {AGENT_ONLINE, OS_VERSION, CONNECTED} <= seen.keys() else None
        return self.cloud.wait(arrived, what="AgentOnline, the OS report and the connected event")

    def warnings_for(self, txids):
        wanted = {f"ACK TxID {txid:x} already seen, ignoring" for txid in txids}
        return [line for line in trace() if line in wanted]

    def test_reports_acks_and_a_cloud_request(self):
        self.start_with_cloud("none")
        reports = self.reports()

        # The CONNECT names no agent or customer yet, and the boot id of this boot.
        connect = self.cloud.matching(CONNECT_LINE)[0]
        self.assertEqual((connect[2], connect[4]), ("0" * 32, "0" * 32))
        with open("/proc/sys/kernel/random/boot_id") as f:
            boot_id = guid_layout(f.read().strip())
        self.assertEqual(bytes.fromhex(connect[5]), boot_id)

        # Frames of priority 0, slot 0, numbered in the order they went out.
        events = self.cloud.events()
        self.assertEqual([e.txid & 0xFF for e in events], [0] * len(events))
        self.assertEqual([e.txid for e in events], sorted(e.txid for e in events))
        self.assertEqual(len({e.txid for e in events}), len(events))
        for event in events:
            self.assertEqual(decode_raw_numbers(event.body), set(event.fields), event)

        online = reports[AGENT_ONLINE].fields
        self.assertEqual(online[55], [AGENT_VERSION])
        self.assertEqual(online[576], [boot_id])
        self.assertEqual(online[56], [os.uname().nodename.encode()])
        for field in (1, 49, 127, 128, 129, 577):
            self.assertIn(field, online)
        system = reports[OS_VERSION].fields
        uname = os.uname()
        self.assertEqual(system[220], [" ".join(uname).encode()])
        major, minor = (int(part) for part in uname.release.split(".")[:2])
        self.assertEqual((system[178], system[179]), ([major], [minor]))
        self.assertEqual(system[55], [AGENT_VERSION])
        connected = reports[CONNECTED].fields
        self.assertEqual((connected[479], connected[480], connected[601]), ([0], [1], [0]))
        for field in (49, 127, 128, 129):
            self.assertEqual(connected[field], online[field], field)

        # The cloud acknowledges each frame once: the agent takes each ack without a word (a
        # TxID it did not hold in flight would be "already seen"); the same acks again are.
        txids = [e.txid for e in events]
        for txid in txids:
            self.cloud.command(f"ack {txid:x}")
        never_sent = 0x7FFF00
        self.cloud.command(f"ack {never_sent:x}")
        self.cloud.wait(lambda: self.warnings_for([never_sent]), what="the never-sent TxID's warning")
        self.assertEqual(self.warnings_for(txids), [])
        for txid in txids:
            self.cloud.command(f"ack {txid:x}")
        self.cloud.wait(lambda: len(self.warnings_for(txids)) == len(txids), what="a warning per repeated ack")

        # A cloud request: the agent answers with CloudRequestReceived naming it, and acks it.
        request_txid = 0x4242
        self.cloud.command(f"request {request_txid:x} {PLAIN_CLOUD_EVENT:x} e2e-request-1")
        answer = self.cloud.wait(
            lambda: [e for e in self.cloud.events() if e.event_id == CLOUD_REQUEST_RECEIVED], what="the answer")
        self.assertEqual(answer[0].fields[600], [b"e2e-request-1"])
        self.assertIn(1, answer[0].fields)
        self.cloud.wait(lambda: request_txid in self.cloud.acks(), what="the agent's ack of the request")
        self.assertEqual(self.cloud.violations(), [])
        self.stop_supervisor()

    def test_injected_events_with_typed_fields(self):
        self.start_with_cloud("all")
        self.reports()
        # A field of the wrong wire type: the agent refuses the event whole and does not
        # acknowledge it. The same request with its field as bytes is published (its answer
        # names it) and acknowledged.
        refused, taken = 0x5101, 0x5102
        self.cloud.inject(refused, PLAIN_CLOUD_EVENT, "600:varint:7")
        self.cloud.inject(taken, PLAIN_CLOUD_EVENT, "600:text:typed-1")
        self.cloud.wait(lambda: taken in self.cloud.acks(), what="the agent's ack of the good event")
        answers = [e for e in self.cloud.events() if e.event_id == CLOUD_REQUEST_RECEIVED]
        self.assertEqual([e.fields[600] for e in answers], [[b"typed-1"]])
        self.assertNotIn(refused, self.cloud.acks())
        self.assertTrue(any(line.startswith("Could not deserialize event:") for line in trace()))

        # What the cloud prints of a received event is its body, field by field.
        answer = answers[0]
        printed = [w for w in answer.words if w.startswith("600:")]
        self.assertEqual(printed, ["600:bytes:" + b"typed-1".hex()])
        self.assertEqual({int(w.split(":")[0]) for w in answer.words}, set(answer.fields))
        self.assertEqual(self.cloud.violations(), [])
        self.stop_supervisor()

    def test_address_and_host_name_changes_reach_the_cloud(self):
        self.start_with_cloud("all")
        self.reports()

        def events_of(event_id):
            return [e for e in self.cloud.events() if e.event_id == event_id]

        def run(*command):
            subprocess.run(command, check=True, timeout=20)

        # An address on an Ethernet interface (a veth of this namespace), added and removed.
        run("ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
        run("ip", "link", "set", "veth0", "up")
        link = json.loads(subprocess.run(["ip", "-j", "link", "show", "veth0"], check=True, capture_output=True,
                                         timeout=20).stdout)[0]
        index, mac = link["ifindex"], bytes.fromhex(link["address"].replace(":", ""))
        run("ip", "addr", "add", "192.0.2.1/24", "dev", "veth0")
        added = self.cloud.wait(lambda: events_of(IPV4_ADDED), what="the added address")[0].fields
        self.assertEqual((added[298], added[171], added[806]), ([index], [0xC0000201], [1]))
        self.assertEqual((added[807], added[818], added[803]), ([mac], [mac], [b"veth0"]))
        self.assertIn(772, added)
        run("ip", "addr", "del", "192.0.2.1/24", "dev", "veth0")
        removed = self.cloud.wait(lambda: events_of(IPV4_REMOVED), what="the removed address")[0].fields
        self.assertEqual(removed, {298: [index], 171: [0xC0000201]})
        # Loopback's addresses (the start's dump) are never reported.
        self.assertEqual(len(events_of(IPV4_ADDED)), 1)

        # The host name on each check, when it changed.
        def check_host_name(txid, count):
            self.cloud.inject(txid, CHECK_HOST_NAME)
            self.cloud.wait(lambda: txid in self.cloud.acks(), what="the agent's ack of the check")
            return self.cloud.wait(lambda: len(events_of(HOST_NAME_CHANGED)) >= count or None,
                                   what="the host name") and [e.fields[56] for e in events_of(HOST_NAME_CHANGED)]

        run("hostname", "system-host-1")
        self.assertEqual(check_host_name(0x6001, 1), [[b"system-host-1"]])
        check_host_name(0x6002, 1)
        run("hostname", "system-host-2")
        self.assertEqual(check_host_name(0x6003, 2), [[b"system-host-1"], [b"system-host-2"]])
        self.assertEqual(self.cloud.violations(), [])
        self.stop_supervisor()

    def test_unacknowledged_frames_go_again_with_their_txids_after_a_reset(self):
        self.start_with_cloud("none")
        first_connected = self.reports()[CONNECTED]
        self.cloud.command("reset")
        reset_at = time.monotonic()
        self.cloud.command("acks all")
        accepted_at = self.cloud.wait_line(lambda line: line == "connection 1: accepted",
                                           timeout=RECONNECT_WAIT + 15)
        self.assertGreaterEqual(accepted_at - reset_at, RECONNECT_WAIT - 0.5)
        self.assertLess(accepted_at - reset_at, RECONNECT_WAIT + 10)

        # Every frame of the first connection again, byte for byte under its TxID (the cloud
        # flags a TxID that comes back with other bytes), and the change reports as new frames.
        unacknowledged = [e for e in self.cloud.events() if e.connection == 0]
        old = {e.txid for e in unacknowledged}
        def resent():
            again = {e.txid: e for e in self.cloud.events() if e.connection == 1}
            return again if old <= again.keys() else None
        again = self.cloud.wait(resent, what="the unacknowledged frames again")
        for event in unacknowledged:
            self.assertEqual((again[event.txid].event_id, again[event.txid].body), (event.event_id, event.body))
        def new_reports():
            found = {e.event_id: e for e in self.cloud.events() if e.connection == 1 and e.txid not in old}
            return found if CONNECTED in found else None
        changes = self.cloud.wait(new_reports, what="the new connected report")
        self.assertIn(DISCONNECTED, changes, changes)
        self.assertGreater(changes[CONNECTED].txid, changes[DISCONNECTED].txid)
        self.assertGreater(changes[CONNECTED].txid, max(old))
        # The new connected report names the first connection's time as the previous one.
        now, before = changes[CONNECTED].fields, first_connected.fields
        self.assertEqual(now[478], before[477])
        self.assertGreater(now[477][0], before[477][0])
        self.assertEqual(now[479], [0])
        self.assertEqual(self.cloud.violations(), [])
        self.assertEqual(trace().count("ConnectToCloud successful."), 2)
        self.stop_supervisor()


if __name__ == "__main__":
    main()
