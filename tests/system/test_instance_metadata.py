"""The instance-metadata actor end to end: the built tavrin-sensor under tavrind, the stand-in
metadata services on port 80 of the build's metadata endpoint (added to the namespace's loopback,
with the third provider's host name in the namespace's /etc/hosts) and the test cloud. The cloud's
connection report brings the billing events; an injected collection request brings the document
of the provider the services play."""

import json
import os
import subprocess
import unittest

import settings_store
from agent_harness import AgentTestCase
from harness import main
from test_cloud_link import CERTIFICATE, CLOUD, KEY, CloudProcess, wire_fields

SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "FakeMetadataServers",
                       "fake_metadata_servers.py")
ADDRESS = os.environ.get("TAVRIN_METADATA_ENDPOINT", "")
HOST = os.environ.get("TAVRIN_METADATA_HOST", "")
PLAN = "/var/run/metadata-plan.json"
REQUESTS = "/var/run/metadata-requests"

CONNECTED = 0x32000139
COLLECTION_REQUEST, INSTANCE_METADATA = 0x310003CA, 0x308003CB
BILLING_UPDATED, BILLING_METRICS = 0x3080053E, 0x3080055F

DOCUMENT = '{"instanceId": "i-0abc", "region": "eu-central-1"}'
SIGNATURE = "MIAGCSqGSIb3DQEHAqCAMIACAQExDzAN"


def total_memory():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no MemTotal in /proc/meminfo")


@unittest.skipUnless(CLOUD and CERTIFICATE and KEY and ADDRESS and HOST, "no test cloud or metadata endpoint")
class InstanceMetadataTest(AgentTestCase):
    def start_servers(self, plan):
        subprocess.run(["python3", SERVERS, "--prepare-namespace", ADDRESS, HOST, "/var/run/metadata-hosts"],
                       check=True)
        with open(PLAN, "w") as f:
            json.dump(plan, f)
        servers = subprocess.Popen(["python3", SERVERS, ADDRESS, "80", REQUESTS, PLAN], stdout=subprocess.PIPE,
                                   text=True)
        self.addCleanup(servers.wait)
        self.addCleanup(servers.terminate)
        self.assertEqual(servers.stdout.readline().strip(), "ready")

    def fields_of(self, event_id):
        return [wire_fields(e.body) for e in self.cloud.events() if e.event_id == event_id]

    def test_billing_on_connection_and_metadata_on_request(self):
        # The services play the first provider.
        self.start_servers({"/latest/dynamic/instance-identity/document": {"body": DOCUMENT},
                            "/latest/dynamic/instance-identity/pkcs7": {"body": SIGNATURE, "mode": "chunked"}})
        self.cloud = CloudProcess("all")
        self.addCleanup(self.cloud.stop)
        self.start({"BT": settings_store.u32(2)})
        agent = self.agent()

        self.cloud.wait(lambda: any(e.event_id == CONNECTED for e in self.cloud.events()), what="the agent")
        self.cloud.wait(lambda: self.fields_of(BILLING_UPDATED) and self.fields_of(BILLING_METRICS),
                        what="the billing events")
        updated = self.fields_of(BILLING_UPDATED)[0]
        self.assertEqual((updated[1794], updated[1795]), ([0], [2]))
        metrics = self.fields_of(BILLING_METRICS)[0]
        self.assertEqual((metrics[1835], metrics[1626]), ([os.cpu_count()], [total_memory()]))
        self.assertFalse(os.path.exists(REQUESTS), "a connection report asked the metadata services")

        self.cloud.inject(0x6301, COLLECTION_REQUEST)
        self.cloud.wait(lambda: self.fields_of(INSTANCE_METADATA), timeout=30, what="the instance metadata")
        metadata = self.fields_of(INSTANCE_METADATA)[0]
        self.assertEqual(metadata[1172], [1])
        self.assertEqual(metadata[1173], [f"http://{ADDRESS}/latest/dynamic/instance-identity/document".encode()])
        self.assertEqual(metadata[1174], [DOCUMENT.encode()])
        self.assertEqual(metadata[1190], [SIGNATURE.encode()])
        with open(REQUESTS, "rb") as f:
            asked = f.read().decode()
        self.assertEqual(asked, "".join(
            f"GET /latest/dynamic/instance-identity/{path} HTTP/1.1\r\nHost: {ADDRESS}\r\nConnection: close\r\n\r\n"
            for path in ("document", "pkcs7")))
        self.assertEqual(self.agent(), agent)
        self.stop_supervisor()


if __name__ == "__main__":
    main()
