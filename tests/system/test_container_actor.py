"""The container actor end to end: the built tavrin-sensor under tavrind, with the stand-in
container engine on /var/run/docker.sock (the namespace's own /var/run) and the test cloud, which
injects the four container requests; the replies come back to the cloud and are decoded here.
With the engine stopped a request gets no reply and the agent lives on."""

import json
import os
import subprocess
import unittest

from agent_harness import AgentTestCase
from harness import main
from test_cloud_link import CERTIFICATE, CLOUD, KEY, CloudProcess, wire_fields

ENGINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "FakeContainerEngine",
                      "fake_container_engine.py")
DOCUMENTS = os.path.join(os.path.dirname(ENGINE), "documents")
SOCKET = "/var/run/docker.sock"
REQUESTS = "/var/run/engine-requests"

PROCESS_REQUEST, PROCESS_REPLY = 0x3100051E, 0x3100051F
CONTAINER_REQUEST, CONTAINER_REPLY = 0x3080052A, 0x3080052B
IMAGE_REQUEST, IMAGE_REPLY = 0x3080052E, 0x3080052F
ENGINE_REQUEST, ENGINE_REPLY = 0x30800531, 0x30800532

CONTAINER_ID = "4f66ad9a0b2e0cd0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718"
IMAGE_ID = "9c7a54a9a43cca047013b82af109fe963fde787f63f9e016fdc3384500c2823d"


def document(name):
    with open(os.path.join(DOCUMENTS, name)) as f:
        return json.load(f)


@unittest.skipUnless(CLOUD and CERTIFICATE and KEY, "no test cloud in this build")
class ContainerActorTest(AgentTestCase):
    def start_engine(self):
        engine = subprocess.Popen(["python3", ENGINE, SOCKET, REQUESTS], stdout=subprocess.PIPE, text=True)
        self.assertEqual(engine.stdout.readline().strip(), "ready")
        return engine

    def replies(self, event_id):
        return [wire_fields(e.body) for e in self.cloud.events() if e.event_id == event_id]

    def test_requests_from_the_cloud_reach_the_engine_and_come_back(self):
        engine = self.start_engine()
        self.addCleanup(engine.wait)
        self.addCleanup(engine.terminate)
        self.cloud = CloudProcess("all")
        self.addCleanup(self.cloud.stop)
        self.start()
        agent = self.agent()
        self.cloud.wait(lambda: any(e.event_id == 0x32000139 for e in self.cloud.events()), what="the agent")

        ids = f"1754:bytes:{CONTAINER_ID}"
        owner = ["1781:varint:1", "107:varint:1000", "108:varint:1001"]
        self.cloud.inject(0x6101, PROCESS_REQUEST, "6:varint:77", "14:text:nginx", "1:fixed64:133500000000000000",
                          *owner, f"1753:text:{CONTAINER_ID.upper()}")
        self.cloud.inject(0x6102, CONTAINER_REQUEST, ids, "14:text:nginx", *owner)
        self.cloud.inject(0x6103, IMAGE_REQUEST, f"1777:bytes:{IMAGE_ID}", *owner)
        self.cloud.inject(0x6104, ENGINE_REQUEST, *owner)
        # Not Docker: no reply.
        self.cloud.inject(0x6105, ENGINE_REQUEST, "1781:varint:2", "107:varint:0", "108:varint:0")
        self.cloud.wait(lambda: all(self.replies(r) for r in (PROCESS_REPLY, CONTAINER_REPLY, IMAGE_REPLY,
                                                                 ENGINE_REPLY)),
                        timeout=30, what="the four replies")

        process = self.replies(PROCESS_REPLY)[0]
        self.assertEqual(process[1754], [bytes.fromhex(CONTAINER_ID)])
        self.assertEqual((process[6], process[14], process[107], process[108]), ([77], [b"nginx"], [1000], [1001]))

        container, facts = self.replies(CONTAINER_REPLY)[0], document("container.json")
        self.assertEqual(container[1759], [bytes.fromhex(IMAGE_ID)])
        self.assertEqual(container[1761], [facts["State"]["Pid"]])
        self.assertEqual(container[1762], [facts["Name"].encode()])
        self.assertEqual(container[1773], [facts["Config"]["Image"].encode()])
        self.assertEqual(container[1775], [0xAC110005])

        image = self.replies(IMAGE_REPLY)[0]
        self.assertEqual(image[1778], ["|".join(document("image.json")["RepoTags"]).encode()])
        engine_facts = self.replies(ENGINE_REPLY)
        self.assertEqual(len(engine_facts), 1)
        self.assertEqual(engine_facts[0][1782], [document("version.json")["Version"].encode()])
        self.assertEqual(engine_facts[0][1783], [document("info.json")["IndexServerAddress"].encode()])

        with open(REQUESTS, "rb") as f:
            asked = f.read().decode()
        self.assertEqual(asked.count("GET "), 4)
        self.assertIn(f"GET /containers/{CONTAINER_ID}/json HTTP/1.1\r\nHost: tavrin-sensor\r\n\r\n", asked)

        # The engine stopped: the request is taken (acknowledged), gets no reply, the agent lives.
        engine.terminate()
        engine.wait()
        os.unlink(SOCKET)
        self.cloud.inject(0x6106, CONTAINER_REQUEST, ids, "14:text:nginx", *owner)
        self.cloud.wait(lambda: 0x6106 in self.cloud.acks(), what="the agent's ack")
        self.cloud.inject(0x6107, PROCESS_REQUEST, "6:varint:78", "14:text:sh", "1:fixed64:133500000000000001",
                          *owner, f"1753:text:{CONTAINER_ID}")
        self.cloud.wait(lambda: len(self.replies(PROCESS_REPLY)) == 2, what="the agent after the engine")
        self.assertEqual(len(self.replies(CONTAINER_REPLY)), 1)
        self.assertEqual(self.agent(), agent)
        self.stop_supervisor()


if __name__ == "__main__":
    main()
