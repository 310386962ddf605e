"""Content delivery end to end: the test cloud asks the built agent (its recording build, whose
channel-file consumer writes what reaches it) to download a channel file; the agent fetches it
from the fake download server, resuming after the server cut the stream, checks it, records it in
Registry.bin (read here with a parser of its own), hands it to the consumer and tells the cloud
the channel's new version. Restarted, the agent hands the stored file to the consumer again
without a download."""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from agent_harness import AgentTestCase, trace
from harness import AGENT_PATH, INSTALL_DIR, main, program
from test_cloud_link import CERTIFICATE, CLOUD, KEY, CloudProcess

DOWNLOAD_SERVER = os.environ.get("TAVRIN_DOWNLOAD_SERVER", "")
RECORDED = "/var/log/tavrin-recorded-events.log"
REGISTRY = INSTALL_DIR + "/Registry.bin"

CONNECTED = 0x32000139
LFO_DOWNLOAD = 0x308000AD
CHANNEL_DOWNLOADED = 0x308001D2
CHANNEL_VERSIONS = 0x308001D1
CHANNEL = 211
CHANNEL_STORE = "36903b4a-6f88-46c6-a6f6-3a0de10f42b9"


def channel_file(channel, start, end, content):
    """A channel file of a consumer's own format (2): the 20-byte header, then the content."""
    return struct.pack("<IHIHII", 0xAAAAAAAA, 1, channel, 2, start, end) + content


def guid_bytes(text):
    raw = bytes.fromhex(text.replace("-", ""))
    return raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:]


def read_registry(path):
    """Registry.bin as {store guid: {collection guid: {record name: {attribute: bytes}}}}: a
    depth-first run of tagged nodes, 1 store and 2 collection {GUID}, 3 record {u16 length, UTF-16
    name}, 4 attribute {u16 length, UTF-16 name, u32 length, data}."""
    with open(path, "rb") as f:
        data = f.read()
    tree, at = {}, 0
    store = collection = record = None

    def name():
        nonlocal at
        (length,) = struct.unpack_from("<H", data, at)
        text = data[at + 2:at + 2 + length].decode("utf-16-le")
        at += 2 + length
        return text

    while at < len(data):
        tag = data[at]
        at += 1
        if tag in (1, 2):
            guid = data[at:at + 16]
            at += 16
            if tag == 1:
                store = tree.setdefault(guid, {})
            else:
                collection = store.setdefault(guid, {})
        elif tag == 3:
            record = collection.setdefault(name(), {})
        elif tag == 4:
            key = name()
            (length,) = struct.unpack_from("<I", data, at)
            record[key] = data[at + 4:at + 4 + length]
            at += 4 + length
        else:
            raise AssertionError(f"tag {tag} at {at - 1} in Registry.bin")
    return tree


class DownloadServerProcess:
    def __init__(self, root):
        self.process = subprocess.Popen([DOWNLOAD_SERVER, "--root", root], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait(lambda: next((l.split()[-1] for l in self.lines if l.startswith("listening on")),
                                               None)))

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait(self, condition, timeout=15.0):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not (value := condition()):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out; the download server said:\n" + "\n".join(self.lines))
                self.changed.wait(left)
            return value

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        self.wait(lambda: ("ok " + text) in self.lines)

    def requests(self):
        with self.changed:
            return [dict(word.split("=", 1) for word in line.split()[1:4])
                    for line in self.lines if line.startswith("request ")]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def recorded_channel_lines():
    try:
        with open(RECORDED) as f:
            return [line.rstrip("\n") for line in f if line.startswith(f"CHANNEL\t{CHANNEL}\t")]
    except FileNotFoundError:
        return []


@unittest.skipUnless(CLOUD and CERTIFICATE and KEY and DOWNLOAD_SERVER, "no test cloud or download server")
class ChannelDeliveryTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        shutil.copy(program("tavrin-sensor-recording"), AGENT_PATH)
        self.served = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.served)
        self.cloud = CloudProcess("all")
        self.addCleanup(self.cloud.stop)
        self.server = DownloadServerProcess(self.served)
        self.addCleanup(self.server.stop)

    def wait_recorded(self, expected, timeout=20.0):
        deadline = time.monotonic() + timeout
        while recorded_channel_lines() != expected:
            if time.monotonic() > deadline:
                self.fail(f"recorded {recorded_channel_lines()}, expected {expected}")
            time.sleep(0.05)

    def test_a_downloaded_channel_file_reaches_its_consumer_and_is_stored(self):
        content = bytes(range(256)) * 40
        data = channel_file(CHANNEL, 0, 5, content)
        digest = hashlib.sha256(data).digest()
        name = f"C-{CHANNEL:08d}-{0:08d}-{5:08d}.sys"
        with open(os.path.join(self.served, "channel-211-v5"), "wb") as f:
            f.write(data)

        self.start()
        self.agent()
        self.cloud.wait(lambda: [e for e in self.cloud.events() if e.event_id == CONNECTED], what="the connection")
        # At start the configuration's channels are activated: nothing stored yet.
        self.wait_recorded([f"CHANNEL\t{CHANNEL}\tup-to-date\t0"])
        started = [e for e in self.cloud.events() if e.event_id == CHANNEL_VERSIONS and e.fields[352] == [CHANNEL]]
        self.assertEqual([(e.fields[353], e.fields[354]) for e in started], [([0], [0])])

        # The server cuts the first stream after 1000 bytes; the second request resumes there.
        self.server.command("cut 1000")
        self.cloud.inject(0x6001, LFO_DOWNLOAD, f"64:varint:{CHANNEL_DOWNLOADED}", "57:text:127.0.0.1",
                          "59:text:channel-211-v5", f"15:text:{name}", f"71:bytes:{digest.hex()}",
                          f"58:varint:{self.server.port}", "47:varint:1")
        self.wait_recorded([f"CHANNEL\t{CHANNEL}\tup-to-date\t0", f"CHANNEL\t{CHANNEL}\tfile\t0-5\t{len(data)}",
                            f"CHANNEL\t{CHANNEL}\tup-to-date\t5"])
        self.assertEqual([(r["offset"], r["name"]) for r in self.server.requests()],
                         [("0", "channel-211-v5"), ("1000", "channel-211-v5")])
        with open(os.path.join(INSTALL_DIR, name), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.listdir(os.path.join(INSTALL_DIR, "Downloads")), [])

        # The cloud learns the channel's new version.
        def reported():
            return [e for e in self.cloud.events()
                    if e.event_id == CHANNEL_VERSIONS and e.fields[352] == [CHANNEL] and e.fields[353] == [5]]
        self.cloud.wait(reported, what="the channel's version report")

        # Registry.bin holds the file's record under the channel's collection.
        collection = struct.pack("<I", CHANNEL) + bytes(12)
        records = read_registry(REGISTRY)[guid_bytes(CHANNEL_STORE)][collection]
        self.assertEqual(records, {"{00000000-00000005}": {"start": struct.pack("<I", 0),
                                                           "end": struct.pack("<I", 5), "hash": digest}})

        # Restarted, the agent hands the stored file on again without a download.
        agent = self.agent()
        self.stop_supervisor()
        os.unlink(RECORDED)
        self.start(store=False)
        self.agent(previous=agent)
        self.wait_recorded([f"CHANNEL\t{CHANNEL}\tfile\t0-5\t{len(data)}", f"CHANNEL\t{CHANNEL}\tup-to-date\t5"])
        self.assertEqual(len(self.server.requests()), 2)
        self.assertEqual(self.cloud.violations(), [])
        self.stop_supervisor()


if __name__ == "__main__":
    main()
