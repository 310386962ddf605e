"""Self-update end to end: the built agent runs under tavrind from the install tree as the package
lays it out (the programs in the release folder, the installed names linking into it). The test
cloud has it download an update manifest from the fake download server; the agent fetches the
four files the manifest lists (built programs under new names), links the installed names to
them, deletes older versions and restarts as the new file in the same process, which connects to
the cloud again as the same agent. tavrind restarts nothing."""

import hashlib
import os
import shutil
import struct
import tempfile
import unittest

from agent_harness import AgentTestCase, waiting_for_signals
from harness import AGENT_PATH, INSTALL_DIR, main, program, wait_until
from test_channels import DOWNLOAD_SERVER, DownloadServerProcess
from test_cloud_link import CERTIFICATE, CLOUD, CONNECT_LINE, KEY, CloudProcess

LFO_DOWNLOAD = 0x308000AD
MANIFEST_DONE = 0x310000B8
CONNECTED = 0x32000139
RELEASE = "9403"
# The installed names with their files' completion events, in manifest order.
FILES = [("tavrin-sensor", 0x308000D8), ("tavrinctl", 0x308002D5), ("KernelModuleArchive", 0x3080030A),
         ("tavrind", 0x3080015B)]
AGENT_ID = bytes(range(0x40, 0x50))


def manifest(port, records):
    """A version-2 update manifest from its layout: the 22-byte header, the 90-byte file records,
    then the data they reference (server, path, target, SHA-256; the other references empty)."""
    data_at = 22 + 90 * len(records)
    body, data = b"", b""
    for target, completion, path, digest in records:
        references = [b"127.0.0.1", path.encode(), target.encode(), b"", digest, b"", b"", b""]
        slots = []
        for n, value in enumerate(references):
            offset = 0 if n == 7 else data_at + len(data)
            slots.append(struct.pack("<HI", len(value), offset))
            data += value
        body += (struct.pack("<II", 0x8, completion) + slots[0] + bytes(4) + struct.pack("<H", port) +
                 b"".join(slot + bytes(4) for slot in slots[1:]))
    header = struct.pack("<HHHIHHII", 0, 2, 0, 0xEEABEDFE, len(records), 0, 22, data_at)
    return header + body + data


def sockets(pid):
    """The socket and pipe descriptors of a process, named by their own inode (anonymous inodes
    such as eventfd share one name and cannot tell an inherited descriptor from a new one)."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith(("socket:", "pipe:")):
            found.add(target)
    return found


@unittest.skipUnless(CLOUD and CERTIFICATE and KEY and DOWNLOAD_SERVER, "no test cloud or download server")
class SelfUpdateTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        os.unlink(AGENT_PATH)
        os.mkdir(os.path.join(INSTALL_DIR, RELEASE))
        for name, _ in FILES:
            packaged = os.path.join(INSTALL_DIR, RELEASE, name)
            self.copy_program(name, packaged, b"")
            os.symlink(packaged, os.path.join(INSTALL_DIR, name))
            # What an earlier update left beside the release folder.
            with open(os.path.join(INSTALL_DIR, f"{name}-9402"), "wb") as f:
                f.write(b"older")
        self.served = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.served)
        self.cloud = CloudProcess("all")
        self.addCleanup(self.cloud.stop)
        self.server = DownloadServerProcess(self.served)
        self.addCleanup(self.server.stop)

    @staticmethod
    def copy_program(name, path, tail):
        """A built program (the archive: any bytes, nothing loads it here), with bytes appended that
        make each release's file its own."""
        if name == "KernelModuleArchive":
            content = b"archive"
        else:
            with open(program(name), "rb") as f:
                content = f.read()
        with open(path, "wb") as f:
            f.write(content + tail)
        os.chmod(path, 0o755)

    def test_the_agent_switches_to_the_downloaded_release_in_its_own_process(self):
        records = []
        for name, completion in FILES:
            served = os.path.join(self.served, f"9404-{name}")
            self.copy_program(name, served, b"\0release 9404\n")
            with open(served, "rb") as f:
                digest = hashlib.sha256(f.read()).digest()
            records.append((f"{name}-9404", completion, f"9404-{name}", digest))
        update = manifest(self.server.port, records)
        with open(os.path.join(self.served, "manifest-9404"), "wb") as f:
            f.write(update)

        self.start({"AG": AGENT_ID})
        agent = self.agent()
        self.cloud.wait(lambda: [e for e in self.cloud.events() if e.event_id == CONNECTED], what="the connection")
        before = sockets(agent)
        self.assertTrue(before, "the agent holds its cloud connection")

        self.cloud.inject(0x7001, LFO_DOWNLOAD, f"64:varint:{MANIFEST_DONE}", "57:text:127.0.0.1",
                          "59:text:manifest-9404", "15:text:update-9404.man",
                          f"71:bytes:{hashlib.sha256(update).hexdigest()}", f"58:varint:{self.server.port}",
                          "47:varint:1")

        # The same process runs the new file and connects again as the same agent.
        def restarted():
            try:
                exe = os.readlink(f"/proc/{agent}/exe")
            except FileNotFoundError:
                return False
            return exe == os.path.join(INSTALL_DIR, "tavrin-sensor-9404") and waiting_for_signals(agent)
        wait_until(restarted, timeout=60, what="the agent running the new release")
        connects = self.cloud.wait(lambda: len(self.cloud.matching(CONNECT_LINE)) >= 2 and
                                   self.cloud.matching(CONNECT_LINE), timeout=30, what="a second CONNECT")
        self.assertEqual([c[4] for c in connects], [AGENT_ID.hex()] * len(connects))
        with open(f"/proc/{agent}/cmdline", "rb") as f:
            self.assertEqual(f.read(), b"tavrin-sensor\0")

        # Each installed name links to its new file, with the modes of the switch.
        for name, _ in FILES:
            self.assertEqual(os.readlink(os.path.join(INSTALL_DIR, name)), os.path.join(INSTALL_DIR, f"{name}-9404"))
        modes = {name: os.stat(os.path.join(INSTALL_DIR, f"{name}-9404")).st_mode & 0o777 for name, _ in FILES}
        self.assertEqual(modes, {"tavrin-sensor": 0o750, "tavrinctl": 0o750, "KernelModuleArchive": 0o640,
                                 "tavrind": 0o750})
        # Older versions and the manifest are gone; the package's release folder is dpkg's.
        self.assertEqual(sorted(e for e in os.listdir(INSTALL_DIR) if "9402" in e or e.endswith(".man")), [])
        self.assertEqual(sorted(os.listdir(os.path.join(INSTALL_DIR, RELEASE))), sorted(n for n, _ in FILES))
        self.assertEqual([r["name"] for r in self.server.requests()],
                         ["manifest-9404"] + [f"9404-{name}" for name, _ in FILES])

        # No descriptor of the old image reached the new one.
        self.assertEqual(sockets(agent) & before, set())
        # tavrind saw no agent end and started no other.
        self.assertEqual([m for m in self.syslog.messages() if "tavrin-sensor [" in m], [])
        with open(f"/proc/{self.supervisor}/task/{self.supervisor}/children") as f:
            self.assertEqual(f.read().split(), [str(agent)])
        self.assertEqual(self.cloud.violations(), [])


if __name__ == "__main__":
    main()
