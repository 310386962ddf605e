"""The Debian package end to end: the real dpkg installs it into a scratch root (--instdir, with
--admindir on a copy-on-write overlay of this host's package database, so Depends are checked
against what is really installed here), and the scratch root's /opt/Veldmark and /var/log are bound
over the namespace's own. There the installed programs run through the installed links: tavrinctl
writes the settings store (read back by settings_store.py), and the unit's command starts tavrind,
which runs the agent through its link; a stand-in is bound over the agent's file, since the real
agent would load its kernel modules into this host's kernel. Then dpkg -r must leave exactly the
files the agent made, and dpkg -P nothing. Maintainer scripts run without chroot under DPKG_ROOT,
which they must honour. lintian judges the package file."""

import configparser
import os
import re
import shlex
import signal
import subprocess
import tempfile
import unittest

import settings_store
from harness import INSTALL_DIR, STAND_IN, SystemTestCase, main, wait_until

PACKAGE = os.environ.get("TAVRIN_PACKAGE", "")
RELEASE_BUILD = os.environ.get("TAVRIN_RELEASE_BUILD", "") == "ON"
VERSION = "5.29.9403.0"
RELEASE = "9403"
UNIT = "lib/systemd/system/tavrin.service"
# The installed names and their modes in the release folder.
INSTALLED = {"tavrin-sensor": 0o750, "tavrinctl": 0o750, "tavrind": 0o750, "KernelModuleArchive": 0o640}
# The earlier release the package carries in a folder of its own, with the same modes.
EARLIER_VERSION = "5.17.8103.0"
EARLIER_RELEASE = "8103"
EARLIER_INSTALLED = {name: INSTALLED[name] for name in ("tavrin-sensor", "tavrinctl", "KernelModuleArchive")}
PACKAGE_PATHS = (
    {f"/opt/Veldmark/{name}" for name in INSTALLED}
    | {f"/opt/Veldmark/{RELEASE}/{name}" for name in INSTALLED}
    | {f"/opt/Veldmark/{EARLIER_RELEASE}/{name}" for name in EARLIER_INSTALLED}
    | {"/" + UNIT, "/usr/share/doc/tavrin/copyright", "/usr/share/doc/tavrin/changelog.gz",
       "/usr/share/lintian/overrides/tavrin"}
)
# The libraries the agent opens at run time by name, which dpkg-shlibdeps cannot see.
RUN_TIME_LIBRARIES = ["libssl3", "libnl-3-200", "libnl-genl-3-200"]
KERNEL = "6.1.0-99-amd64"
# Files the agent makes as it runs (these the test makes in its place: the agent never runs on this
# host), relative to the root, and the supervisor's pid file; tavrinctl makes tavrinstore and
# tavrinctl.log itself.
AGENT_FILES = [
    "opt/Veldmark/Registry.bin",
    "opt/Veldmark/Registry.bin.tmp",
    "opt/Veldmark/networkcontainstore",
    "opt/Veldmark/networkcontainstore.Xa3kQ9",
    "opt/Veldmark/message.log.133790184000000000",
    "opt/Veldmark/C-00000291-00000001-00000010.sys",
    "opt/Veldmark/Downloads/{6E8AB5D1-7C3F-4B27-9E10-3D4C2B1A0F99}",
    "opt/Veldmark/Rtr/collect.sh",
    "var/log/tavrin-sensor.log",
    "var/log/tavrin-sensor.log.1",
    "var/log/tavrinctl.log.2.gz",
    f"lib/modules/{KERNEL}/extra/tavrin_lsm_pinned_{RELEASE}.ko",
    f"lib/modules/{KERNEL}/extra/tavrin_lsm_pinned_{EARLIER_RELEASE}.ko",
    f"lib/modules/{KERNEL}/extra/tavrin_lsm_serviceable.ko",
    f"lib/modules/{KERNEL}/extra/tavrin_nf_netcontain.ko",
    "var/run/tavrind.pid",
]
MADE_BY_PROGRAMS = ["opt/Veldmark/tavrinstore", "var/log/tavrinctl.log"]
# Neighbours a purge must leave alone.
OTHERS_FILES = ["var/log/tavrind.log", "var/log/syslog", f"lib/modules/{KERNEL}/extra/tavrin_helper.ko"]
# What the namespace sees of the scratch root, bound over its own.
BOUND = ["opt/Veldmark", "var/log"]


def tree(root):
    """Every path below root (relative, directories too), the package database left out."""
    found = set()
    for directory, subdirectories, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        if relative == "var/lib/dpkg":
            subdirectories.clear()
            continue
        for name in subdirectories + files:
            found.add(os.path.normpath(os.path.join(relative, name)))
    return found


def with_parents(paths):
    found = set()
    for path in paths:
        while path not in ("", "."):
            found.add(path)
            path = os.path.dirname(path)
    return found


def package_of(stanza):
    """The package a stanza of dpkg's status file is about."""
    match = re.match(r"Package: (\S+)\n", stanza)
    return match[1] if match else None


def deb_field(name):
    return subprocess.run(["dpkg-deb", "-f", PACKAGE, name], capture_output=True, text=True,
                          check=True).stdout.strip()


@unittest.skipUnless(PACKAGE, "no package in this build")
class PackageTest(SystemTestCase):
    def setUp(self):
        super().setUp()
        self.mounts = []
        self.scratch = tempfile.mkdtemp(prefix="tavrin-package-")
        self.mount("-t", "tmpfs", "tmpfs", self.scratch)
        self.root = os.path.join(self.scratch, "root")

    def tearDown(self):
        super().tearDown()
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], check=True)
        os.rmdir(self.scratch)

    def mount(self, *args):
        subprocess.run(["mount", *args], check=True)
        self.mounts.append(args[-1])

    def unmount(self, target):
        subprocess.run(["umount", target], check=True)
        self.mounts.remove(target)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def make_root(self, without=()):
        """The scratch root: this host's package database seen through a copy-on-write overlay
        (less the packages `without`, as if they were not installed) and the directories a host
        has."""
        database = self.path("var/lib/dpkg")
        changes = self.root + "-database"
        os.makedirs(database)
        os.makedirs(changes + "/upper")
        os.makedirs(changes + "/work")
        self.mount("-t", "overlay", "overlay", "-o",
                   f"lowerdir=/var/lib/dpkg,upperdir={changes}/upper,workdir={changes}/work", database)
        if without:
            with open(f"{database}/status") as f:
                stanzas = f.read().split("\n\n")
            kept = [stanza for stanza in stanzas if package_of(stanza) not in without]
            self.assertEqual(len(kept), len(stanzas) - len(without), f"not all of {without} are installed here")
            with open(f"{database}/status", "w") as f:
                f.write("\n\n".join(kept))
        for directory in ("var/log", "var/run", f"lib/modules/{KERNEL}/extra"):
            os.makedirs(self.path(directory))

    def dpkg(self, *args):
        return subprocess.run(["dpkg", f"--instdir={self.root}", f"--admindir={self.path('var/lib/dpkg')}",
                               "--force-script-chrootless", *args], capture_output=True, text=True, timeout=60)

    def dpkg_ok(self, *args):
        done = self.dpkg(*args)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def status(self):
        return subprocess.run(["dpkg-query", f"--admindir={self.path('var/lib/dpkg')}", "-W",
                               "-f=${db:Status-Abbrev}${Version}", "tavrin"], capture_output=True, text=True).stdout

    def write(self, relative, text="x"):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), "w") as f:
            f.write(text)

    def test_install_run_remove_purge(self):
        self.make_root()
        baseline = tree(self.root)
        self.dpkg_ok("-i", PACKAGE)
        expected_version = VERSION if RELEASE_BUILD else VERSION + "~test"
        self.assertEqual(self.status(), "ii " + expected_version)
        listed = set(self.dpkg_ok("-L", "tavrin").split())
        self.assertEqual({p for p in listed if not os.path.isdir(self.path(p.lstrip("/")))}, PACKAGE_PATHS)

        # Files, links and modes as installed.
        for name, mode in INSTALLED.items():
            with self.subTest(name=name):
                link = self.path(f"opt/Veldmark/{name}")
                self.assertEqual(os.readlink(link), f"/opt/Veldmark/{RELEASE}/{name}")
                info = os.lstat(self.path(f"opt/Veldmark/{RELEASE}/{name}"))
                self.assertEqual((oct(info.st_mode), info.st_uid, info.st_gid), (oct(0o100000 | mode), 0, 0))
        for name, mode in EARLIER_INSTALLED.items():
            with self.subTest(earlier=name):
                info = os.lstat(self.path(f"opt/Veldmark/{EARLIER_RELEASE}/{name}"))
                self.assertEqual((oct(info.st_mode), info.st_uid, info.st_gid), (oct(0o100000 | mode), 0, 0))
        for release in (RELEASE, EARLIER_RELEASE):
            self.assertEqual(oct(os.stat(self.path(f"opt/Veldmark/{release}")).st_mode & 0o7777), oct(0o755))

        for directory in BOUND:
            self.mount("--bind", self.path(directory), "/" + directory)

        # Both version texts are the package's version.
        shown = subprocess.run([f"{INSTALL_DIR}/tavrinctl", "-g", "--version"], capture_output=True, text=True)
        self.assertEqual((shown.returncode, shown.stdout), (0, f"version = {VERSION}"))
        with open(f"{INSTALL_DIR}/tavrin-sensor", "rb") as f:
            self.assertIn(VERSION.encode("utf-16-le"), f.read())
        # The earlier release's are its own.
        shown = subprocess.run([f"{INSTALL_DIR}/{EARLIER_RELEASE}/tavrinctl", "-g", "--version"],
                               capture_output=True, text=True)
        self.assertEqual((shown.returncode, shown.stdout), (0, f"version = {EARLIER_VERSION}.\n"))
        with open(f"{INSTALL_DIR}/{EARLIER_RELEASE}/tavrin-sensor", "rb") as f:
            self.assertIn(EARLIER_VERSION.encode("utf-16-le"), f.read())

        # A setting through the installed tool, read back from the file.
        done = subprocess.run([f"{INSTALL_DIR}/tavrinctl", "-s", "--trace=debug", "--billing=metered"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        values = settings_store.values()
        self.assertEqual((values["TRACE"], values["BT"]), (b"debug", settings_store.u32(1)))

        # The unit, as systemd reads it, runs the installed supervisor, which runs the agent's link.
        unit = self.path(UNIT)
        verified = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True, timeout=60)
        self.assertEqual((verified.returncode, verified.stderr), (0, ""))
        parser = configparser.ConfigParser(strict=False, interpolation=None)
        parser.optionxform = str
        parser.read(unit)
        service = parser["Service"]
        self.assertNotIn("Restart", service)
        self.assertEqual(parser["Install"]["WantedBy"], "multi-user.target")
        self.mount("--bind", STAND_IN, f"{INSTALL_DIR}/{RELEASE}/tavrin-sensor")
        subprocess.run(shlex.split(service["ExecStart"]), check=True, timeout=20)
        supervisor = self.syslog.wait_for("starting")[0].pid

        def pid_file():
            with open(service["PIDFile"]) as f:
                return f.read()
        wait_until(lambda: os.path.exists(service["PIDFile"]) and pid_file(), what="the pid file")
        self.assertEqual(pid_file(), f"{supervisor}\n")
        starts = wait_until(self.stand_in_starts, what="the agent started")
        self.assertEqual((starts[0]["argv0"], int(starts[0]["ppid"])), ("tavrin-sensor", supervisor))
        agent = int(starts[0]["pid"])
        self.assertEqual(os.readlink(f"/proc/{supervisor}/exe"), f"{INSTALL_DIR}/{RELEASE}/tavrind")
        self.assertEqual(os.readlink(f"/proc/{agent}/exe"), f"{INSTALL_DIR}/{RELEASE}/tavrin-sensor")
        os.kill(supervisor, signal.SIGTERM)
        self.syslog.wait_for(f"tavrin-sensor [{agent}] exited with status 15")
        self.syslog.wait_for("exiting")
        self.unmount(f"{INSTALL_DIR}/{RELEASE}/tavrin-sensor")
        os.unlink(f"{INSTALL_DIR}/stand-in.log")
        for directory in BOUND:
            self.unmount("/" + directory)
        self.assertEqual(self.dpkg_ok("--verify", "tavrin"), "")

        # Removal keeps what the agent made, a purge deletes exactly that.
        for relative in AGENT_FILES + OTHERS_FILES:
            self.write(relative)
        for relative in MADE_BY_PROGRAMS:
            self.assertTrue(os.path.isfile(self.path(relative)), relative)
        self.dpkg_ok("-r", "tavrin")
        self.assertEqual(self.status(), "rc " + expected_version)
        self.assertEqual(tree(self.root), baseline | with_parents(AGENT_FILES + MADE_BY_PROGRAMS + OTHERS_FILES))
        self.dpkg_ok("-P", "tavrin")
        self.assertEqual(self.status(), "")
        self.assertEqual(tree(self.root), baseline | with_parents(OTHERS_FILES))

    def test_depends_hold_the_run_time_libraries(self):
        depends = deb_field("Depends")
        # dpkg-shlibdeps gave the C library with the least version the programs need.
        self.assertRegex(depends, r"(^|, )libc6 \(>= [0-9.]+\)")
        # Without the libraries the agent opens at run time, dpkg refuses to configure the package
        # and names each of them.
        self.make_root(without=RUN_TIME_LIBRARIES)
        done = self.dpkg("-i", PACKAGE)
        self.assertNotEqual(done.returncode, 0)
        for library in RUN_TIME_LIBRARIES:
            with self.subTest(library=library):
                self.assertIn(f"tavrin depends on {library}; however", done.stderr)
        self.assertEqual(self.status()[:2], "iU")

    def test_lintian_is_clean_and_every_override_has_its_reason(self):
        done = subprocess.run(["lintian", "--fail-on", "error,warning", PACKAGE], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual((done.returncode, done.stdout), (0, ""))
        # lintian takes the comment just above an override as its reason.
        lines = subprocess.run(f"dpkg-deb --fsys-tarfile {shlex.quote(PACKAGE)} | tar -xO ./usr/share/lintian/overrides/tavrin",
                               shell=True, capture_output=True, text=True, check=True).stdout.splitlines()
        overrides = [i for i, line in enumerate(lines) if line.startswith("tavrin: ")]
        self.assertTrue(overrides)
        self.assertEqual([lines[i] for i in overrides if not lines[i - 1].startswith("# ")], [])


if __name__ == "__main__":
    main()
