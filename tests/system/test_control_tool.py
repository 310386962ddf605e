"""tavrinctl end to end against the settings store file, read and planted by an independent
implementation of the file layout (settings_store.py). Both releases of the tool run the same
tables: ControlToolTest the current one, EarlierControlToolTest the earlier release's (8103), and
where the two differ a case carries one expectation per release."""

import os
import signal
import stat
import subprocess

import settings_store as store
from harness import AGENT_PATH, SystemTestCase, main, program, wait_until

CID_HEX = "000102030405060708090a0b0c0d0e0f"
CID = bytes(range(16))
AID = bytes.fromhex("f0e1d2c3b4a5968778695a4b3c2d1e0f")
CONTROL_LOG = "/var/log/tavrinctl.log"

CURRENT, EARLIER = "9403", "8103"
CONTINUATION = " |\n" + " " * 23
USAGE_HEAD = ("Usage: tavrinctl -g GET_OPTIONS\n"
              "       tavrinctl -s [ -f ] SET_OPTIONS\n"
              "       tavrinctl -d [ -f ] DEL_OPTIONS\n")
# The get (and delete) help of each option, and the set forms both releases share.
GET_HELP = {
    "cid": "--cid for CustomerId",
    "aid": "--aid for AgentId",
    "apd": "--apd for App Proxy Disable",
    "aph": "--aph for App Proxy Host",
    "app": "--app for App Proxy Port",
    "rfm-state": "--rfm-state for indicating whether the sensor is in Reduced Functionality Mode",
    "trace": "--trace for determining the configured trace level",
    "feature": "--feature to determine the configured sensor feature flags",
    "version": "--version for version of sensor currently running",
    "message-log": "--message-log for logging messages to disk",
    "billing": "--billing to configure the sensor billing type",
    "tags": "--tags for sensor grouping tags",
}
SET_FORMS = ['--cid="{<uuid string>}"', "--apd=true | --apd=false", "--aph=<app proxy host name>",
             "--app=<app proxy port>", "--trace=[none|err|warn|info|debug]"]
UPDATE_HELP = "--update SIGHUP the sensor for immediate trace/feature update"


def option_list(name, entries, end):
    return f"where {name} := {{ " + CONTINUATION.join(entries) + end


USAGES = {}
USAGES[CURRENT] = (
    USAGE_HEAD
    + option_list("GET_OPTIONS", [GET_HELP[o] for o in ("cid", "aid", "apd", "aph", "app", "rfm-state", "trace",
                                                        "feature", "version", "message-log", "billing", "tags")],
                  " }\n")
    + option_list("SET_OPTIONS", SET_FORMS + [
        "--feature=[none,[enableLog[,disableLogBuffer[,disableOsfm[,emulateUpdate]]]]]",
        UPDATE_HELP,
        "--message-log=true | --message-log=false",
        "--billing=[default|metered]",
        "--tags=<comma separated list of tags for sensor grouping> (allowed characters: all alphanumerics, "
        "'/', '-', '_', and ',')"], " }\n")
    + option_list("DEL_OPTIONS", [GET_HELP[o] for o in ("cid", "aid", "apd", "aph", "app", "trace", "billing", "tags")],
                  " }\n"))
# The earlier tool's fixed usage: its own set forms, and no closing brace after the last two lists.
USAGES[EARLIER] = (
    USAGE_HEAD
    + option_list("GET_OPTIONS", [GET_HELP[o] for o in ("cid", "aid", "apd", "aph", "app", "rfm-state", "trace",
                                                        "feature", "version", "message-log")], " }\n")
    + option_list("SET_OPTIONS", SET_FORMS + [
        UPDATE_HELP,
        "--message-log for logging messages to disk",
        "--feature=[none[,enableLog[,disableLogBuffer]]]"], " |\n")
    + option_list("DEL_OPTIONS", [GET_HELP[o] for o in ("cid", "aid", "apd", "aph", "app")], " |\n"))
VERSIONS = {CURRENT: "5.29.9403.0", EARLIER: "5.17.8103.0"}


def refused(message, stdout=""):
    """A refusal with the usage: what was printed before it, the message, the usage, status 255."""
    return ("refused", message, stdout)


class ControlToolTest(SystemTestCase):
    RELEASE = CURRENT

    @property
    def current(self):
        return self.RELEASE == CURRENT

    @property
    def usage(self):
        return USAGES[self.RELEASE]

    def failed(self, option):
        """What the current tool adds when an option's handler fails; the earlier one adds nothing."""
        return f"ERROR: failed to process the option {option}\n" if self.current else ""

    def column(self, case):
        """A case's expectation for this release: one value for both, or {release: value}."""
        return case[self.RELEASE] if isinstance(case, dict) else case

    def ctl(self, *args, env=None):
        # Run under its installed name: getopt's own messages carry it.
        path = program("tavrinctl" if self.current else os.path.join(EARLIER, "tavrinctl"))
        return subprocess.run(["tavrinctl", *args], executable=path, capture_output=True, text=True, timeout=20,
                              env=env)

    def assert_result(self, result, status, stdout="", stderr=""):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr))

    def assert_outcome(self, result, expected):
        """expected: refused(message), or (status, stdout, stderr)."""
        if expected[0] == "refused":
            expected = (255, expected[2], expected[1] + self.usage)
        self.assert_result(result, *expected)

    def test_command_line_errors(self):
        aid = "--aid=" + CID_HEX
        cases = [
            (["-g"], {CURRENT: refused("ERROR: no options specified for -g  \n"), EARLIER: refused("no options\n")}),
            (["-d", "-f"], {CURRENT: refused("ERROR: no options specified for -d  \n"),
                            EARLIER: refused("no options\n")}),
            (["--trace"], {CURRENT: refused("ERROR: -g or -s or -d must be specified\n"),
                           EARLIER: refused("-g or -s or -d must be specified\n")}),
            (["-g", "-s", "--trace"], {CURRENT: refused("ERROR: -g and -s and -d are mutually exclusive\n"),
                                       EARLIER: refused("-g and -s and -d are mutually exclusive\n")}),
            (["-g", "--trace", "extra"], {CURRENT: refused("ERROR: unsupported non-option argument 'extra'\n"),
                                          EARLIER: refused("unsupported non-option argument 'extra'\n")}),
            (["-g", "--trace", "--trace"], {CURRENT: refused("ERROR: --trace specified more than once\n"),
                                            EARLIER: refused("--trace specified more than once\n")}),
            (["-d", "--app", "--cid", "--app"], {CURRENT: refused("ERROR: --app specified more than once\n"),
                                                 EARLIER: refused("--app specified more than once\n")}),
            (["-s", "--trace"], {CURRENT: refused("ERROR: --trace requires a value\n"),
                                 EARLIER: refused("--trace requires a value\n")}),
            # The earlier tool checks set mode's options in its own order: trace before feature,
            # aid before apd, message-log last.
            (["-s", "--feature", "--trace"], {CURRENT: refused("ERROR: --trace requires a value\n"),
                                              EARLIER: refused("--trace requires a value\n")}),
            (["-s", "--message-log", "--version"], {CURRENT: refused("ERROR: -s with --version is not supported.\n"),
                                                    EARLIER: refused("-s with --version is not supported\n")}),
            (["-s", "--apd", aid], {CURRENT: refused("ERROR: -s with --aid is not supported.\n"),
                                    EARLIER: refused("-s with --aid is not supported\n")}),
            (["-s", "--rfm-state"], {CURRENT: refused("ERROR: -s with --rfm-state is not supported.\n"),
                                     EARLIER: refused("-s with --rfm-state is not supported\n")}),
            (["-s", "--message-log"], {CURRENT: refused("ERROR: --message-log requires a value\n"),
                                       EARLIER: refused("--message-log requires a value\n")}),
            (["-d", "--rfm-state"], {CURRENT: refused("ERROR: -d with --rfm-state is not supported.\n"),
                                     EARLIER: refused("-d with --rfm-state is not supported\n")}),
            (["-d", "--message-log"], {CURRENT: refused("ERROR: -d with --message-log is not supported.\n"),
                                       EARLIER: refused("-d with --message-log is not supported\n")}),
            (["-d", "--version"], {CURRENT: refused("ERROR: -d with --version is not supported.\n"),
                                   EARLIER: refused("-d with --version is not supported\n")}),
            (["-g", "--bogus"], refused("tavrinctl: unrecognized option '--bogus'\n")),
            (["-x"], refused("tavrinctl: invalid option -- 'x'\n")),
            # Differences of the option sets.
            (["-s", "--tags"], {CURRENT: refused("ERROR: --tags requires a value\n"),
                                EARLIER: refused("tavrinctl: unrecognized option '--tags'\n")}),
            (["-g", "--billing"], {CURRENT: (0, "billing is not set.\n", ""),
                                   EARLIER: refused("tavrinctl: unrecognized option '--billing'\n")}),
            (["-s", "--sensor-version"], {CURRENT: refused("tavrinctl: unrecognized option '--sensor-version'\n"),
                                          EARLIER: refused("")}),
            # update: the current tool refuses it outside set mode and a value for it; the earlier
            # one takes a value and does not count it as an option.
            (["-g", "--update"], {CURRENT: refused("ERROR: -g with --update is not supported.\n"),
                                  EARLIER: refused("no options\n")}),
            (["-s", "--update=now"], {CURRENT: refused("tavrinctl: option '--update' doesn't allow an argument\n"),
                                      EARLIER: refused("no options\n")}),
            # The current tool carries out the options before update in its table first.
            (["-g", "--update", "--trace"], {CURRENT: refused("ERROR: -g with --update is not supported.\n",
                                                              "trace=warn, "),
                                             EARLIER: (0, "trace=warn.\n", "")}),
            # Values in get and delete mode: ignored by the current tool; refused by the earlier
            # one for the options that never take one outside set mode.
            (["-g", "--aph=x"], {CURRENT: (0, "aph is not set.\n", ""), EARLIER: refused("--aph does not take a value\n")}),
            (["-d", "--fkm=1"], {CURRENT: (0, "", ""), EARLIER: refused("--fkm does not take a value\n")}),
            (["-g", "--fkm=1", "--cid=x"], {
                CURRENT: (255, "", "CID is not set. Use tavrinctl to set the CID\nERROR: failed to process the option --cid\n"),
                EARLIER: refused("--cid does not take a value\n")}),
            (["-g", "--trace=err"], (0, "trace=warn.\n", "")),
            # Deleting feature: refused up front by the current tool; by the earlier one when it is
            # carried out, without the usage.
            (["-d", "--feature"], {CURRENT: refused("ERROR: -d with --feature is not supported.\n"),
                                   EARLIER: (255, "", "--feature does not support the delete operation\n")}),
        ]
        before = store.write({"TRACE": b"warn"})
        for args, expected in cases:
            with self.subTest(args=args):
                self.assert_outcome(self.ctl(*args), self.column(expected))
        self.assertEqual(store.read_image(), before)

    def test_set_writes_the_documented_value_forms(self):
        cases = [
            (["--cid=" + CID_HEX.upper()], {"CU": CID}),
            (["--apd=TRUE"], {"DP": store.u32(1)}),
            (["--apd=false"], {"DP": store.u32(0)}),
            (["--apd=1", "--fkm=0"], {"DP": store.u32(1), "FKM": store.u32(0)}),
            (["--fkm=True"], {"FKM": store.u32(1)}),
            (["--aph=proxy.internal", "--app=3128"], {"APH": b"proxy.internal", "APP": b"3128"}),
            (["--aph=" + "h" * 255], {"APH": b"h" * 255}),
            (["--trace=debug"], {"TRACE": b"debug"}),
            (["--feature=enableLog"], {"AFLAGS": store.u32(1)}),
            (["--feature=enableLog,none,disableLogBuffer"], {"AFLAGS": store.u32(2)}),
            (["--feature=disableLogBuffer,enableLog"], {"AFLAGS": store.u32(3)}),
            (["--feature=none"], {"AFLAGS": store.u32(0)}),
            (["--message-log=FALSE"], {"MessageLog": b"\x00"}),
        ]
        if self.current:
            cases += [
                (["--billing=default"], {"BT": store.u32(0)}),
                (["--billing=metered"], {"BT": store.u32(1)}),
                (["--tags=web/eu-1,db_2"], {"GroupTags": b"web/eu-1,db_2"}),
                (["--tags=" + "t" * 256], {"GroupTags": b"t" * 256}),
            ]
        for args, expected in cases:
            with self.subTest(args=args):
                os.unlink(store.PATH) if os.path.exists(store.PATH) else None
                self.assert_result(self.ctl("-s", *args), 0)
                self.assertEqual(store.values(), expected)
        self.assertEqual(stat.S_IMODE(os.stat(store.PATH).st_mode), 0o640)

    def test_message_log_on_warns(self):
        self.assert_result(self.ctl("-s", "--message-log=1"), 0,
                           "WARNING!!!\nFeature can only be disabled via tavrinctl\n")
        self.assertEqual(store.values(), {"MessageLog": b"\x01"})

    def test_get_prints_values_with_separators(self):
        store.write({
            "CU": CID, "AG": AID, "DP": store.u32(1), "APH": b"proxy", "APP": b"8080", "RFM": store.u32(1),
            "TRACE": b"info", "AFLAGS": store.u32(0x30003), "FKM": store.u32(0), "MessageLog": b"\x00",
            "BT": store.u32(1), "GroupTags": b"a,b",
        })
        ids = f'cid="{CID_HEX}", aid="{AID.hex()}", apd=TRUE, aph=proxy, app=8080, '
        feature = "feature=enableLog,disableLogBuffer,disableOsfm,emulateUpdate (hex bitmask: 30003)"
        version = VERSIONS[self.RELEASE]
        # Values print in each release's own order whatever the command-line order. The current
        # tool's version line takes no part in the count, so a list holding it ends without the
        # full stop; the earlier tool's is a value line like the others.
        cases = [
            (["--cid", "--aid", "--apd", "--aph", "--app", "--rfm-state", "--trace", "--feature", "--fkm",
              "--message-log"], {
                CURRENT: ids + f"rfm-state=true, trace=info, {feature}, fkm=FALSE, message-log=false.\n",
                EARLIER: ids + f"fkm=FALSE, {feature}, trace=info, rfm-state=true, message-log=false.\n"}),
            (["--trace", "--version", "--apd"], {CURRENT: f"apd=TRUE, trace=info, version = {version}",
                                                 EARLIER: f"apd=TRUE, trace=info, version = {version}.\n"}),
            (["--version"], {CURRENT: f"version = {version}", EARLIER: f"version = {version}.\n"}),
            (["--message-log", "--version", "--version", "--rfm-state"], {
                CURRENT: refused("ERROR: --version specified more than once\n"),
                EARLIER: f"version = {version}, rfm-state=true, message-log=false.\n"}),
        ]
        if self.current:
            cases.append((["--billing", "--tags"], "billing=metered, tags=a,b.\n"))
        for args, expected in cases:
            with self.subTest(args=args):
                expected = self.column(expected)
                self.assert_outcome(self.ctl("-g", *args), expected if expected[0] == "refused" else (0, expected, ""))

    def test_get_of_absent_values(self):
        store.write({})
        self.assert_result(self.ctl("-g", "--apd", "--app"), 0, "apd is not set, app is not set.\n")
        self.assert_result(
            self.ctl("-g", "--aid", "--aph", "--rfm-state", "--trace", "--feature", "--fkm"), 0, self.column({
                CURRENT: "aid is not set, aph is not set, rfm-state is not set, trace is not set, feature is not set, "
                         "fkm is not set.\n",
                EARLIER: "aid is not set, aph is not set, fkm is not set, feature is not set, trace is not set, "
                         "rfm-state is not set.\n"}))
        if self.current:
            self.assert_result(self.ctl("-g", "--billing", "--tags"), 0,
                               "billing is not set, Sensor grouping tags are not set.\n")
        self.assert_result(self.ctl("-g", "--cid"), 255, "",
                           "CID is not set. Use tavrinctl to set the CID\n" + self.failed("--cid"))
        self.assert_result(self.ctl("-g", "--message-log"), 255, "",
                           "Could not read message log setting from config file\n" + self.failed("--message-log"))

    def test_get_of_unexpected_stored_values(self):
        cases = [
            ({"RFM": store.u32(0)}, "--rfm-state", 0, "rfm-state=false.\n", ""),
            ({"RFM": store.u32(2)}, "--rfm-state", 255, "", "Unknown RFM rfm-state!\n"),
            ({"MessageLog": b"\x05"}, "--message-log", 255, "", "Unknown message log value!\n"),
            ({"DP": store.u32(5)}, "--apd", 0, "apd=TRUE.\n", ""),
            ({"AFLAGS": store.u32(0)}, "--feature", 0, "feature= (hex bitmask: 0).\n", ""),
        ]
        if self.current:
            cases.append(({"BT": store.u32(7)}, "--billing", 0, "WARNING: unknown billing type configured (ID = 7).\n", ""))
        for values, option, status, stdout, stderr in cases:
            with self.subTest(values=values):
                store.write(values)
                if status:
                    stderr += self.failed(option)
                self.assert_result(self.ctl("-g", option), status, stdout, stderr)

    def test_bad_values_are_refused_and_the_store_left_alone(self):
        cases = [
            ("--apd=yes", '"yes" is not a valid value for --apd\n', True),
            ("--fkm=2", '"2" is not a valid value for --fkm\n', True),
            ("--message-log=on", '"on" is not a valid value for --message-log\n', True),
            ("--trace=verbose", "not a valid trace option: verbose\n", True),
            ("--trace=Debug", "not a valid trace option: Debug\n", True),
            ("--trace=" + "d" * 101, '"' + "d" * 101 + '" is not a valid value for --trace\n', True),
            ("--aph=" + "h" * 256, '"' + "h" * 256 + '" is not a valid value for --aph\n', True),
            ("--app=123456", '"123456" is not a valid value for --app\n', True),
            ("--cid={00010203-0405-0607-0809-0a0b0c0d0e0f}",
             'Could not convert "{00010203-0405-0607-0809-0a0b0c0d0e0f}" to GUID\n', True),
            ("--cid=" + CID_HEX[:-1], f'Could not convert "{CID_HEX[:-1]}" to GUID\n', True),
            ("--cid=" + CID_HEX[:-1] + "g", f'Could not convert "{CID_HEX[:-1]}g" to GUID\n', True),
            ("--feature=", "not a valid feature switch: \n", False),
            ("--feature=enableLog,,disableLogBuffer", "not a valid feature switch: \n", False),
            ("--feature=enableLog,disableOsfm", "not a valid feature switch: disableOsfm\n", False),
            ("--feature=" + "none," * 51 + "x", '"' + "none," * 51 + 'x" is not a valid value for --feature\n',
             True),
        ]
        if self.current:
            cases += [
                ("--billing=Metered", '"Metered" is not a valid value for --billing\n', True),
                ("--tags=a,,b", "Sensor grouping tags have an invalid format\n", False),
                ("--tags=,a", "Sensor grouping tags have an invalid format\n", False),
                ("--tags=a,", "Sensor grouping tags have an invalid format\n", False),
                ("--tags=a b", "Sensor grouping tags have an invalid format\n", False),
                ("--tags=a.b", "Sensor grouping tags have an invalid format\n", False),
                ("--tags=", "Sensor grouping tags have an invalid format\n", False),
                ("--tags=" + "t" * 257, "Sensor grouping tags have an invalid format\n", False),
            ]
        before = store.write({"TRACE": b"err", "DP": store.u32(0)})
        for arg, message, shows_usage in cases:
            with self.subTest(arg=arg[:40]):
                option = arg.split("=")[0]
                expected = message + self.failed(option) + (self.usage if shows_usage else "")
                self.assert_result(self.ctl("-s", arg), 255, "", expected)
                self.assertEqual(store.read_image(), before)

    def test_identities_and_tags_need_force_to_change(self):
        store.write({"CU": CID, "AG": AID, "GroupTags": b"old"})
        other = "ff" * 16
        refusals = [
            (["-s", "--cid=" + other], "CID is set, but -f was not specified\n", "--cid"),
            (["-d", "--cid"], "CID is set, but -f was not specified\n", "--cid"),
            (["-d", "--aid"], "AID is set, but -f was not specified\n", "--aid"),
        ]
        if self.current:
            refusals += [
                (["-s", "--tags=new"], "Sensor grouping tags are already set, but -f was not specified\n", "--tags"),
                (["-d", "--tags"], "Sensor grouping tags are set, but -f was not specified\n", "--tags"),
            ]
        before = store.read_image()
        for args, message, option in refusals:
            with self.subTest(args=args):
                self.assert_result(self.ctl(*args), 255, "", message + self.failed(option) + self.usage)
                self.assertEqual(store.read_image(), before)

        tags = ["--tags=new"] if self.current else []
        self.assert_result(self.ctl("-s", "-f", "--cid=" + other, *tags), 0)
        self.assertEqual(store.values(), {"CU": b"\xff" * 16, "AG": AID, "GroupTags": b"new" if self.current else b"old"})
        self.assert_result(self.ctl("-d", "-f", "--aid", "--cid", *[t.split("=")[0] for t in tags]), 0)
        self.assertEqual(store.values(), {} if self.current else {"GroupTags": b"old"})

    def test_delete(self):
        store.write({"DP": store.u32(1), "APH": b"proxy", "APP": b"80", "TRACE": b"err", "BT": store.u32(1),
                     "FKM": store.u32(1), "NP": b"12345678"})
        if self.current:
            self.assert_result(self.ctl("-d", "--apd", "--aph", "--app", "--trace", "--billing", "--fkm"), 0)
            self.assertEqual(store.values(), {"NP": b"12345678"})
        else:
            # Options run in their fixed order: apd, aph, app and fkm are deleted before trace is
            # refused, without the usage.
            self.assert_result(self.ctl("-d", "--trace", "--apd", "--aph", "--app", "--fkm"), 255, "",
                               "--trace does not support the delete operation\n")
            self.assertEqual(store.values(), {"TRACE": b"err", "BT": store.u32(1), "NP": b"12345678"})
        # Switches that are not stored delete quietly.
        self.assert_result(self.ctl("-d", "--apd", "--fkm"), 0)

    def test_verbose_prints_the_resulting_values(self):
        store.write({"APH": b"proxy"})
        if self.current:
            self.assert_result(self.ctl("-s", "-v", "--trace=warn", "--billing=metered"), 0,
                               "trace=warn, billing=metered.\n")
        self.assert_result(self.ctl("-s", "-v", "--trace=warn", "--apd=1"), 0, "apd=TRUE, trace=warn.\n")
        self.assert_result(self.ctl("-d", "-v", "--aph"), 0, "aph is not set.\n")
        self.assert_result(self.ctl("-s", "--trace=info"), 0)

    def test_update_signals_the_running_agent_once(self):
        self.install_stand_in("wait")
        agent = subprocess.Popen([AGENT_PATH])
        wait_until(lambda: self.stand_in_starts(), what="agent start")
        # A pkill earlier on the search path must not be what runs.
        decoy_dir = "/opt/Veldmark/decoy"
        os.mkdir(decoy_dir)
        with open(decoy_dir + "/pkill", "w") as f:
            f.write("#!/bin/sh\ntouch /opt/Veldmark/decoy/ran\n")
        os.chmod(decoy_dir + "/pkill", 0o755)
        env = dict(os.environ, PATH=decoy_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.assert_result(self.ctl("-s", "--trace=debug", "--update", env=env), 0)
        wait_until(lambda: self.stand_in_signals(), what="SIGHUP at the agent")
        self.assertEqual(self.stand_in_signals(), [signal.SIGHUP])
        self.assertFalse(os.path.exists(decoy_dir + "/ran"))
        self.assertEqual(store.values(), {"TRACE": b"debug"})
        # Without --update nothing is sent. A SIGUSR1 of our own marks the point: pending signals
        # are taken lowest number first, so a stray SIGHUP would be logged before it.
        self.assert_result(self.ctl("-s", "--trace=err"), 0)
        self.assert_result(self.ctl("-s", "--feature=enableLog"), 0)
        self.assert_result(self.ctl("-s", "--message-log=0"), 0)
        os.kill(agent.pid, signal.SIGUSR1)
        wait_until(lambda: signal.SIGUSR1 in self.stand_in_signals(), what="marker signal")
        self.assertEqual(self.stand_in_signals(), [signal.SIGHUP, signal.SIGUSR1])
        self.assert_result(self.ctl("-s", "--message-log=0", "--update"), 0)
        wait_until(lambda: len(self.stand_in_signals()) == 3, what="second SIGHUP")
        self.assertEqual(self.stand_in_signals(), [signal.SIGHUP, signal.SIGUSR1, signal.SIGHUP])
        agent.terminate()
        agent.wait()

    def test_update_without_a_running_agent_reports_pkill_status(self):
        self.assert_result(self.ctl("-s", "--feature=enableLog", "--update"), 0, "",
                           "Failed to send SIGHUP to tavrin-sensor: 1\n")
        self.assertEqual(store.values(), {"AFLAGS": store.u32(1)})

    def test_damaged_store_is_recreated_empty(self):
        version3 = store.empty_image()
        version3[0] = 3
        long_data = store.empty_image()
        store.put(long_data, 3, "TRACE", b"err")
        long_data[3 * store.RECORD + 24:3 * store.RECORD + 26] = (257).to_bytes(2, "little")
        cases = [
            (b"\x02" * 100, ["Invalid file /opt/Veldmark/tavrinstore length: 100"]),
            (bytes(version3), ["Version validation failed: 3", "ValidateData failed",
                               "Invalid file /opt/Veldmark/tavrinstore length: 0"]),
            (bytes(long_data), ["Invalid name length:257", "ValidateData failed"]),
        ]
        for image, messages in cases:
            with self.subTest(messages=messages):
                store.write_image(image)
                if os.path.exists(CONTROL_LOG):
                    os.unlink(CONTROL_LOG)
                self.assert_result(self.ctl("-g", "--trace"), 0, "trace is not set.\n")
                self.assertEqual(store.read_image(), bytes(store.empty_image()))
                log = read_text(CONTROL_LOG)
                for message in messages:
                    self.assertIn(message + "\t", log)

    def test_store_that_cannot_be_opened(self):
        os.mkdir(store.PATH)
        self.assert_result(self.ctl("-g", "--trace"), 255, "",
                           ("ERROR: " if self.current else "") + "unable to initialize simple store\n")
        self.assertIn("Failed opening simple store file /opt/Veldmark/tavrinstore: ERRNO=21",
                      read_text(CONTROL_LOG))

    def test_full_store_refuses_a_new_name(self):
        store.write({f"K{i}": b"v" for i in range(28)})
        before = store.read_image()
        self.assert_result(self.ctl("-s", "--trace=err"), 255, "",
                           'Could not write trace level "err" to config\n' + self.failed("--trace"))
        self.assertEqual(store.read_image(), before)
        # The earlier store refuses without a message.
        log = read_text(CONTROL_LOG)
        if self.current:
            self.assertIn("No empty records in store:c000009a", log)
        else:
            self.assertNotIn("No empty records in store", log)


class EarlierControlToolTest(ControlToolTest):
    RELEASE = EARLIER


def read_text(path):
    with open(path) as f:
        return f.read()


if __name__ == "__main__":
    main()
