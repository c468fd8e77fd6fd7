#!/usr/bin/python3
"""The phone's own commands inside `tools/sandbox exec N --`, against a real sandbox: service
call answers dispatchTavrinCmd as a device prints the reply (and the line really ran), dumpsys
gives the daemon's dump, logcat its log in threadtime form with logcat's filters, getprop and
setprop the property files as the daemon reads them; an interactive bash names the sandbox in
its prompt. Needs root (77 otherwise).

    device_commands_test.py REPO DAEMON CTL
"""

import os
import pty
import re
import select
import subprocess
import sys
import time
import unittest

REPO, DAEMON, CTL = sys.argv[1:4] if len(sys.argv) >= 4 else (None,) * 3
del sys.argv[1:4]
INSTANCE = "vendor.ombrel.hardware.tavrin.ITavrins/default"
NAME = f"devcmd{os.getpid()}"
# logcat -v threadtime: date, time, pid, tid, priority, tag padded to 8, message.
THREADTIME = re.compile(r"^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ ([VDIWEF]) (\S+?) *: ")
# How long a pty read may wait for the prompt, scaled for a loaded machine.
PATIENCE = 60 * float(os.environ.get("TAVRIN_TEST_TIME_FACTOR", "1"))


def sandbox(*args, **kwargs):
    return subprocess.run([os.path.join(REPO, "tools/sandbox"), *args], capture_output=True,
                          text=True, check=False, **kwargs)


def device(*args):
    """A command run inside the sandbox, as a user types it after tools/sandbox exec N --."""
    return sandbox("exec", NAME, "--", *args)


class DeviceCommands(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        up = sandbox("up", "--name", NAME, "--daemon", DAEMON, "--ctl", CTL)
        if up.returncode != 0:
            raise AssertionError("sandbox up failed: " + up.stderr)

    @classmethod
    def tearDownClass(cls):
        sandbox("down", NAME)

    def test_service_call_runs_the_line_and_prints_the_reply_parcel(self):
        for line, reply in (("tavrin firewall priority_set_uid 10010", "00000001"),
                            ("tavrin firewall priority_set_uid x", "00000000"),
                            # One s16 is the whole line, blanks and a leading dash included.
                            ("-1 firewall", "00000000")):
            with self.subTest(line=line):
                run = device("service", "call", INSTANCE, "1", "s16", line)
                self.assertEqual((run.returncode, run.stdout),
                                 (0, f"Result: Parcel(00000000 {reply}   '........')\n"))
        self.assertIn("--uid-owner 10010 ", device("iptables-save", "-t", "filter").stdout)
        version = device("service", "call", INSTANCE, "0x00ffffff")
        self.assertRegex(version.stdout, r"^Result: Parcel\(00000000 0000000[1-9]   '")
        # The hash, a String16 over several lines of the dump, reads back as tavrinctl's.
        hashed = device("service", "call", INSTANCE, "16777214").stdout
        self.assertTrue(hashed.startswith("Result: Parcel(\n  0x00000000: 00000000 00000028 "),
                        hashed)
        units = "".join(re.findall(r"'(.*?)'", hashed))[8:].replace(".", "")
        self.assertEqual(units, device("tavrinctl", "--hash").stdout.strip())
        for args, out in ((["list"], f"Found 1 services:\n0\t{INSTANCE}: "
                                     "[vendor.ombrel.hardware.tavrin.ITavrins]\n"),
                          (["check", INSTANCE], f"Service {INSTANCE}: found\n"),
                          (["check", "netd"], "Service netd: not found\n"),
                          (["call", "netd", "1"], "service: Service netd does not exist\n")):
            with self.subTest(args=args):
                self.assertEqual(device("service", *args).stdout, out)
        refused = device("service", "call", INSTANCE, "1", "i32", "5")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("code 1 with one s16 is dispatchTavrinCmd", refused.stderr)

    def test_dumpsys_prints_the_daemons_dump(self):
        state = device("dumpsys", INSTANCE, "state")
        self.assertEqual(state.returncode, 0)
        self.assertEqual(state.stdout, device("tavrinctl", "--dump", "state").stdout)
        self.assertIn("priority counters:", state.stdout)
        self.assertEqual(device("dumpsys", "-l").stdout,
                         f"Currently running services:\n  {INSTANCE}\n")
        self.assertEqual(device("dumpsys", "netd").stdout, "Can't find service: netd\n")

    def test_logcat_prints_the_log_in_threadtime_form_through_its_filters(self):
        self.assertEqual(device("tavrinctl", "tavrin", "firewall", "priority_set_uid",
                                "y").returncode, 1)
        whole = device("logcat", "-d").stdout.splitlines()
        lines = [line for line in whole if not line.startswith("--- sandbox:")]
        self.assertGreater(len(lines), 3)
        self.assertEqual([line for line in lines if not THREADTIME.match(line)], [])
        refusal = [line for line in lines if line.endswith(" E TavrinFirewall: not a uid: y")]
        self.assertEqual(len(refusal), 1, lines)
        def fields(line):
            return THREADTIME.match(line).groups()

        for args, kept in (
                (["-s", "TavrinFirewall"], lambda p, t: t == "TavrinFirewall"),
                (["*:E"], lambda p, t: p in "EF"),
                (["TavrinService:W", "*:S"], lambda p, t: t == "TavrinService" and p in "WEF"),
                (["-s", "binder:I"], lambda p, t: t == "binder" and p in "IWEF"),
                (["binder:S"], lambda p, t: t != "binder")):
            with self.subTest(args=args):
                shown = device("logcat", "-d", *args).stdout.splitlines()
                self.assertEqual(shown, [line for line in lines if kept(*fields(line))])
        self.assertIn(refusal[0], device("logcat", "-d", "-s", "TavrinFirewall").stdout)
        # The filter the integrator's page gives for a device's log.
        grep = device("sh", "-c", "logcat -d | grep -E ' Tavrin[A-Za-z]*:'").stdout
        self.assertIn(refusal[0], grep.splitlines())
        bad = device("logcat", "-d", "TavrinFirewall:Q")
        self.assertEqual(bad.returncode, 1)
        self.assertIn("Invalid filter expression 'TavrinFirewall:Q'", bad.stderr)

    def test_getprop_and_setprop_use_the_property_files(self):
        self.assertEqual(device("getprop", "ro.build.type").stdout, "userdebug\n")
        self.assertEqual(device("setprop", "vendor.test.x", "a b").returncode, 0)
        self.assertEqual(device("getprop", "vendor.test.x").stdout, "a b\n")
        root = sandbox("root", NAME).stdout.strip()
        with open(os.path.join(root, "dev/properties/vendor.test.x"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "a b")
        self.assertIn("[vendor.test.x]: [a b]\n", device("getprop").stdout)
        self.assertEqual(device("getprop", "vendor.unset", "fallback").stdout, "fallback\n")
        self.assertEqual(device("getprop", "vendor.unset").stdout, "\n")
        # What the daemon publishes reads back as it is.
        self.assertEqual(device("tavrinctl", "tavrin", "firewall", "clear_udp_forwarding",
                                "rndis0", "ccmni1").returncode, 0)
        self.assertEqual(device("getprop", "vendor.net.rndis.client").stdout, "\n")
        os.symlink("/etc/hostname", os.path.join(root, "dev/properties/vendor.link"))
        for key, value in (("ro.build.type", "user"), ("vendor.long", "x" * 92),
                           ("vendor.link", "v"), ("../escape", "v"), (".hidden", "v")):
            with self.subTest(key=key):
                run = device("setprop", key, value)
                self.assertEqual(run.returncode, 1)
                self.assertIn(f"Failed to set property '{key}'", run.stderr)
        self.assertEqual(device("getprop", "ro.build.type").stdout, "userdebug\n")
        self.assertEqual(os.readlink(os.path.join(root, "dev/properties/vendor.link")),
                         "/etc/hostname")
        self.assertFalse(os.path.exists(os.path.join(root, "dev/escape")))
        self.assertEqual(device("getprop", "vendor.link").stdout, "\n")

    def test_an_interactive_bash_names_the_sandbox_in_its_prompt(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["HOME"] = "/nonexistent"
            os.execv(os.path.join(REPO, "tools/sandbox"),
                     ["tools/sandbox", "exec", NAME, "--", "bash"])
        out = b""
        try:
            os.write(fd, b"echo in-$TAVRIN_SANDBOX; exit\n")
            deadline = time.monotonic() + PATIENCE
            while time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 1)
                if not ready:
                    continue
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    break
                if not data:
                    break
                out += data
        finally:
            os.close(fd)
            _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertIn(f"(sandbox {NAME}) ".encode(), out)
        self.assertIn(f"in-{NAME}\n".encode(), out.replace(b"\r", b""))


if __name__ == "__main__":
    if not REPO:
        sys.exit("usage: device_commands_test.py REPO DAEMON CTL")
    if os.geteuid() != 0:
        print("needs root: skipped")
        sys.exit(77)
    unittest.main(verbosity=1)
