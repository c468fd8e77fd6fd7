#!/usr/bin/env python3
"""The sandbox shell takes hostile state calmly: its snapshot of the properties reads them as the
daemon does, regular files only, never following a link and never blocking (a FIFO, a directory,
a device or a link planted among the property files is skipped); its routes leave out only the
kernel's own, so that none put into table local goes unseen; and what it prints holds no
control character for the terminal to act on. Its completion follows the grammar's words by
position, and its notes on the daemon's lines say what the daemon's own words do not.

Usage: shell_snapshot_test.py SHELL (tools/sandbox.d/shell)."""

import contextlib
import importlib.machinery
import io
import importlib.util
import os
import resource
import signal
import subprocess
import sys
import tempfile
import unittest

SHELL = sys.argv.pop(1) if len(sys.argv) > 1 else ""


class Blocked(Exception):
    """Not an OSError, which the snapshot may catch."""


def load_shell():
    loader = importlib.machinery.SourceFileLoader("sandbox_shell", SHELL)
    spec = importlib.util.spec_from_loader("sandbox_shell", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class Snapshot(unittest.TestCase):

    def test_properties_skip_what_is_not_a_regular_file(self):
        shell = load_shell()
        with tempfile.TemporaryDirectory() as root:
            properties = os.path.join(root, "dev/properties")
            os.makedirs(properties)
            # Sorted first: a blocking open waits here for a writer that never comes.
            os.mkfifo(os.path.join(properties, "a.fifo"))
            os.mkdir(os.path.join(properties, "b.directory"))
            os.symlink("/dev/zero", os.path.join(properties, "c.zero"))
            # A link to a regular file outside: the daemon does not follow it, nor does show.
            secret = os.path.join(root, "secret")
            with open(secret, "w") as f:
                f.write("root:x:0:0")
            os.symlink(secret, os.path.join(properties, "vendor.link"))
            for key, value in (("ro.build.type", "userdebug"), ("vendor.net.rndis.client", ""),
                               ("x.large", "7" * 10000), (".x.large.tmp123", "half"),
                               ("z.zero", "before\0after")):
                with open(os.path.join(properties, key), "w") as f:
                    f.write(value)
            device = shell.Device.__new__(shell.Device)
            device.root = root

            def late(_signum, _frame):
                raise Blocked("the snapshot blocked")

            signal.signal(signal.SIGALRM, late)
            signal.alarm(30)
            # Should it read /dev/zero, it fails at a bound, not at the machine's memory.
            limit = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (1 << 31, limit[1]))
            try:
                lines = device.properties()
            finally:
                signal.alarm(0)
                resource.setrlimit(resource.RLIMIT_AS, limit)
        # The first 91 bytes, as property_get reads them, up to a zero byte; a writer's temporary
        # file is no key.
        self.assertEqual(shell.PROPERTY_BYTES, 91)
        self.assertEqual(lines, ["ro.build.type=userdebug", "vendor.net.rndis.client=",
                                 "x.large=" + "7" * 91, "z.zero=before"])

    def test_routes_leave_out_only_what_the_kernel_made(self):
        shell = load_shell()
        device = shell.Device.__new__(shell.Device)
        device.root = "/nonexistent"
        device.name = "box"
        device.daemon_pid = lambda: "7"
        kernel = ["local 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.1",
                  "broadcast 192.168.42.255 dev rndis0 table local proto kernel scope link",
                  "192.168.42.0/24 dev rndis0 proto kernel scope link src 192.168.42.1",
                  "multicast ff00::/8 dev rndis0 table local proto kernel metric 256 pref medium"]
        made = ["default dev ccmni0 table local scope link",
                "10.1.0.0/16 dev ccmni0 table 100 scope link"]
        out = "\n".join(["\036route ipv4"] + kernel[:2] + made[:1] + kernel[2:] + made[1:] +
                        ["0:\tfrom all lookup local"]) + "\n"

        class Run:
            def communicate(self, timeout=None):
                return out.encode(), None

        device.start = lambda argv, **kwargs: Run()
        snapshot = device.snapshot()
        self.assertEqual(snapshot.sections["routes"], made)
        self.assertEqual(snapshot.sections["rules"], ["ipv4 0: from all lookup local"])


class Output(unittest.TestCase):

    def test_control_characters_are_printed_as_escapes(self):
        shell = load_shell()
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            shell.Shell.say(None, [
                "E TavrinDispatch: Unknown command \u009b31m in firewall",
                "+ -A oem_data -o cc\x1b]0;x\x07 -j ACCEPT",
                "tab\there, delete\x7f, next line\u0085, euro \u20ac",
                "help text\nover two lines",
            ])
        self.assertEqual(printed.getvalue().splitlines(), [
            "E TavrinDispatch: Unknown command \\xc2\\x9b31m in firewall",
            "+ -A oem_data -o cc\\x1b]0;x\\x07 -j ACCEPT",
            "tab\\x09here, delete\\x7f, next line\\xc2\\x85, euro \u20ac",
            "help text",
            "over two lines",
        ])


ROWS = [("firewall", "set_uid_fw_rule", "<uid> <mobile|all> <allow|deny>"),
        ("firewall", "priority_set_uid.N", "<uid>"),
        ("firewall", "set_udp_forwarding", "<internal_if> <external_if> <client_ip>"),
        ("throttle", "cat", "<interface> <rx|tx>"),
        ("throttle", "set", "<interface> <rx_kbit> <tx_kbit>"),
        ("network", "forward",
         "<enable|disable> <from_if> <to_if> <destination> <table> <family> [word...]")]


def fake_shell(shell):
    reference = shell.Reference.__new__(shell.Reference)
    reference.error = None
    reference.rows = [{"command": c, "sub": sub, "arguments": a, "counts": [], "usage": "",
                       "changes": ""} for c, sub, a in ROWS]
    device = shell.Device.__new__(shell.Device)
    device.interfaces = ["ccmni0", "wlan0"]
    device.name = "box"
    device.root = "/nonexistent"
    return shell.Shell(device, reference, False, "open", "legacy")


class Completion(unittest.TestCase):

    def test_each_position_offers_what_the_grammar_takes_there(self):
        shell = load_shell()
        s = fake_shell(shell)
        for before, words in (
                ("", ["tavrin"] + list(shell.SHELL_WORDS)),
                ("tavrin", ["firewall", "throttle", "network"]),
                ("tavrin throttle", ["cat", "set"]),
                ("tavrin firewall", ["set_uid_fw_rule"] +
                 [f"priority_set_uid.{n}" for n in range(1, 5)] + ["set_udp_forwarding"]),
                ("tavrin network forward", ["enable", "disable"]),
                ("tavrin network forward enable", ["ccmni0", "wlan0"]),
                ("tavrin network forward enable wlan0 ccmni0", []),
                ("tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2", []),
                ("tavrin firewall set_uid_fw_rule", []),
                ("tavrin firewall set_uid_fw_rule 10010", ["mobile", "all"]),
                ("tavrin firewall set_uid_fw_rule 10010 mobile", ["allow", "deny"]),
                ("tavrin firewall set_uid_fw_rule 10010 mobile allow", []),
                ("tavrin firewall priority_set_uid.2", []),
                ("tavrin firewall set_udp_forwarding rndis0", ["ccmni0", "wlan0"]),
                ("tavrin firewall set_udp_forwarding rndis0 ccmni0", []),
                # throttle's interface word may also be modem.
                ("tavrin throttle cat", ["ccmni0", "wlan0", "modem"]),
                ("tavrin throttle set", ["ccmni0", "wlan0", "modem"]),
                ("tavrin throttle cat modem", ["rx", "tx"]),
                ("tavrin throttle nosuch", []),
                ("up", ["ccmni0", "wlan0"]),
                ("verbose", [])):
            with self.subTest(before=before):
                self.assertEqual(s.candidates(before.split()), words)


class Help(unittest.TestCase):

    def test_every_line_fits_a_terminal_of_100_columns(self):
        shell = load_shell()
        reference = fake_shell(shell).reference
        for row in reference.rows:
            row["changes"] = "Inserts and deletes rules of a chain, " * 6
        for word in (None, "show", "up", "tavrin", "set_uid_fw_rule", "priority_set_uid.3"):
            with self.subTest(word=word):
                text = reference.help(word)
                self.assertGreater(len(text.splitlines()), 1 if word else 10)
                self.assertEqual([l for l in text.splitlines() if len(l) > 100], [])
        self.assertEqual(reference.help("tavrin").splitlines()[0],
                         "  tavrin COMMAND SUBCOMMAND [WORD...]")
        self.assertIn("firewall, throttle or network", " ".join(reference.help("tavrin").split()))

    def test_help_fits_a_terminal_of_50_lines_and_help_all_gives_the_rest(self):
        shell = load_shell()
        reference = fake_shell(shell).reference
        # As many rows as the grammar has, each with a long text.
        reference.rows = [dict(row, changes="Inserts and deletes rules of a chain, " * 6)
                          for row in reference.rows * 5]
        short, whole = reference.help().splitlines(), reference.help("all").splitlines()
        self.assertLess(len(short), 50)
        self.assertGreater(len(whole), 100)
        self.assertEqual([l for l in short + whole if len(l) > 100], [])
        self.assertIn("  tavrin throttle cat <interface> <rx|tx>", short)
        self.assertIn("help all", short[-1] + short[-2])


class Show(unittest.TestCase):
    SECTIONS = {"interfaces": ["lo up"], "iptables filter": ["-N oem_fwd"] * 30,
                "iptables nat": ["-N oem_nat_pre"], "ip6tables filter": ["-N oem_fwd"] * 30,
                "tc": ["ccmni0: qdisc htb 1: root"], "routes": [], "daemon": ["x: 1"]}

    def test_show_prints_the_sections_named_or_counts_what_does_not_fit(self):
        shell = load_shell()
        s = fake_shell(shell)
        for height, asked, shown in (
                (0, [], list(self.SECTIONS)),
                (200, [], list(self.SECTIONS)),
                (50, ["all"], list(self.SECTIONS)),
                (50, ["tc"], ["tc"]),
                (50, ["iptables"], ["iptables filter", "iptables nat"]),
                (50, ["iptables", "nat"], ["iptables nat"]),
                (50, ["tc", "daemon"], ["tc", "daemon"])):
            with self.subTest(height=height, asked=asked):
                s.height = lambda h=height: h
                lines = s.show(self.SECTIONS, asked)
                self.assertEqual([l[:-1] for l in lines if not l.startswith(" ")], shown)
        s.height = lambda: 50
        counted = s.show(self.SECTIONS, [])
        self.assertLess(len(counted), 50)
        self.assertIn("  iptables filter    30 lines", counted)
        self.assertIn("  routes             0 lines", counted)
        self.assertIsNone(s.show(self.SECTIONS, ["nosuch"]))


class Notes(unittest.TestCase):

    def test_what_the_shell_adds_to_the_daemons_lines(self):
        shell = load_shell()
        s = fake_shell(shell)
        reset = "E TavrinThrottle: Fail to execute qdisc del dev ccmni0 root"
        expected = "(expected: a set first resets the interface, which had no root qdisc yet)"
        unknown = "E TavrinService: unknown command tavrin"
        for line, logged, answer, out in (
                ("tavrin throttle set ccmni0 1000 500", [reset], True, [reset, expected]),
                # A failed set's reset is no less a failure: no note.
                ("tavrin throttle set ccmni0 1000 500", [reset], False, [reset]),
                ("tavrin firewal x", [unknown], False,
                 [unknown, '(no command word "firewal": after tavrin comes firewall, throttle '
                           'or network)']),
                ("shwo", ["E TavrinService: unknown command shwo"], False,
                 ["E TavrinService: unknown command shwo",
                  "(a command line begins with the program word tavrin; help lists the "
                  "commands and this shell's words)"]),
                ("tavrin firewall x", ["E TavrinDispatch: Unknown firewall x command"], False,
                 ["E TavrinDispatch: Unknown firewall x command",
                  '(no subcommand "x" of firewall: help firewall lists them)']),
                ("tavrin firewall set_uid_fw_rul 1 all allow",
                 ["E TavrinDispatch: Unknown firewall set_uid_fw_rul command"], False,
                 ["E TavrinDispatch: Unknown firewall set_uid_fw_rul command",
                  '(no subcommand "set_uid_fw_rul" of firewall: did you mean set_uid_fw_rule? '
                  'help firewall lists them)']),
                # A group form of a known subcommand is no mistyped word.
                ("tavrin firewall priority_set_uid.7 1", [], False, [])):
            with self.subTest(line=line, answer=answer):
                words = [w for w in line.split(" ") if w]
                self.assertEqual(s.annotated(logged, shell.Reply("", answer), words), out)

    def test_throttle_cat_answers_what_the_reply_form_would(self):
        shell = load_shell()
        def after():
            return ["modem throttle: rx -1 kbps, tx 600 kbps"]
        for line, answer, out in (
                ("tavrin throttle cat modem rx", True,
                 ["(the reply form answers 200 4294967295: the modem rx rate the daemon holds, "
                  "-1 as unsigned)"]),
                ("tavrin throttle cat modem tx", True,
                 ["(the reply form answers 200 600: the modem tx rate the daemon holds)"]),
                ("tavrin throttle cat wlan0 tx", True,
                 ["(the reply form answers 200 0: only modem has rates)"]),
                ("tavrin throttle cat modem both", False, []),
                ("tavrin throttle set modem 1 2", True, [])):
            with self.subTest(line=line):
                self.assertEqual(shell.Shell.answer(line.split(" "), shell.Reply("", answer),
                                                    after), out)


# Stand-ins for the namespace's tools: each writes its pid and words to ROOT/spawned, so that a
# process a line starts is counted once, however many programs it execs on its way. `ip netns
# exec NS CMD...` runs CMD in its own place, as ip does; tc shows one shaped interface among
# several.
FAKE_TOOLS = {
    "ip": """[ "$1" = netns ] && shift 3 && exec "$@"
while read -r _; do :; done""",
    "tc": """[ "$*" = "qdisc show" ] || exit 0
echo "qdisc noqueue 0: dev lo root refcnt 2"
echo "qdisc htb 1: dev ccmni0 root refcnt 2 r2q 1000 default 0x1 direct_packets_stat 0"
echo "qdisc ingress ffff: dev ccmni0 parent ffff:fff1 ----------------"
echo "qdisc noop 0: dev ccmni1 root refcnt 2"
echo "qdisc noop 0: dev wlan0 root refcnt 2"
echo "qdisc noqueue 0: dev rndis0 root refcnt 2"
""",
    "iptables-save": "",
    "ip6tables-save": "",
    "tavrinctl": """[ "$1" = --dump ] && echo "modem throttle: rx 100 kbps, tx 200 kbps" && exit 0
while read -r _; do echo true; done""",
}
# What one snapshot runs, each a process of its own: the first enters the namespace and
# becomes the script's shell.
SNAPSHOT_RUNS = ["ip netns exec tavrin-box sh -c", "ip -o -batch -", "ip -4 -batch -",
                 "ip -6 -batch -", "iptables-save", "ip6tables-save", "tc qdisc show",
                 "tc class show dev ccmni0", "tc filter show dev ccmni0",
                 "tc filter show dev ccmni0 ingress", "tavrinctl --dump state"]


class Spawns(unittest.TestCase):
    """What a line costs in processes: one look at the device is one process in the namespace
    and a fixed few tool runs, whatever the device holds; a line that changes nothing by its
    grammar row starts none (throttle cat), or only the dump it answers from."""

    def spawned(self, root):
        """The processes started since the last call: their first program and words, by pid."""
        path = os.path.join(root, "spawned")
        runs = {}
        with open(path) as f:
            for line in f:
                pid, words = line.rstrip("\n").split(" ", 1)
                runs.setdefault(pid, " ".join(words.split()))
        os.truncate(path, 0)
        return sorted(runs.values())

    def test_a_line_starts_one_snapshot_before_and_one_after_or_none(self):
        shell = load_shell()
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "bin"))
            for tool, body in FAKE_TOOLS.items():
                path = os.path.join(root, "bin", tool)
                with open(path, "w") as f:
                    f.write(f'#!/bin/sh\necho "$$ {tool} $1 $2 $3 $4 $5" >>{root}/spawned\n{body}\n')
                os.chmod(path, 0o755)
            open(os.path.join(root, "spawned"), "w").close()
            device = shell.Device("/nonexistent/tools/sandbox", "box", root)
            device.daemon_pid = lambda: "7"
            reference = shell.Reference.__new__(shell.Reference)
            reference.error = None
            reference.rows = [
                {"command": "firewall", "sub": "priority_set_uid", "counts": [3],
                 "arguments": "<uid>", "usage": "", "changes": "Inserts a MARK rule"},
                {"command": "throttle", "sub": "cat", "counts": [4],
                 "arguments": "<interface> <rx|tx>", "usage": "",
                 "changes": "Changes nothing: the modem rates last asked for"}]
            s = shell.Shell(device, reference, False, "open", "legacy")
            s.last = device.snapshot()
            self.assertEqual(self.spawned(root), sorted(SNAPSHOT_RUNS))
            self.assertEqual(s.last.sections["tc"][0],
                             "ccmni0: qdisc htb 1: root refcnt 2 r2q 1000 default 0x1")
            printed = {}
            for line, runs in (
                    # The client is started once, for the first line sent.
                    ("tavrin firewall priority_set_uid 10010",
                     2 * SNAPSHOT_RUNS + ["ip netns exec tavrin-box tavrinctl"]),
                    ("tavrin firewall priority_set_uid 10020", 2 * SNAPSHOT_RUNS),
                    ("tavrin throttle cat wlan0 rx", []),
                    ("tavrin throttle cat modem tx",
                     ["ip netns exec tavrin-box sh -c", "tavrinctl --dump state"]),
                    # Not the grammar's word count: the row says nothing of such a line.
                    ("tavrin throttle cat modem", 2 * SNAPSHOT_RUNS),
                    ("show", SNAPSHOT_RUNS),
                    ("help", [])):
                with self.subTest(line=line):
                    printed[line] = io.StringIO()
                    words = line.split(" ")
                    with contextlib.redirect_stdout(printed[line]):
                        s.handle(line, words[0], words)
                    self.assertEqual(self.spawned(root), sorted(runs))
            s.client.close()
        self.assertEqual(printed["tavrin throttle cat modem tx"].getvalue().splitlines(), [
            "true", "(the reply form answers 200 200: the modem tx rate the daemon holds)"])


class TcOutput(unittest.TestCase):
    """The sandbox's tc wrapper, whose lines the shell shows: tc's stdout passes, its stderr goes
    to the daemon's log too, and it ends as tc ended."""

    def test_the_wrapper_keeps_what_tc_says_and_how_it_ended(self):
        with tempfile.TemporaryDirectory() as root:
            for sub in ("system/bin", "lib"):
                os.makedirs(os.path.join(root, sub))
            wrapper = os.path.join(root, "system/bin/tc-wrapper-1.0")
            with open(os.path.join(os.path.dirname(SHELL), "tc-output")) as f:
                body = f.read()
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\n" + body)
            with open(os.path.join(root, "lib/tc-wrapper-1.0"), "w") as f:
                f.write('#!/bin/sh\necho out; echo "Error: $1" >&2; [ "$1" = exit ] && exit 2\n'
                        'kill -s "$1" $$\n')
            for path in (wrapper, os.path.join(root, "lib/tc-wrapper-1.0")):
                os.chmod(path, 0o755)
            for how, status in (("exit", 2), ("TERM", -signal.SIGTERM),
                                ("KILL", -signal.SIGKILL)):
                with self.subTest(how=how):
                    run = subprocess.run([wrapper, how, "dev"], capture_output=True)
                    self.assertEqual(run.returncode, status)
                    self.assertEqual(run.stdout, b"out\n")
                    # After the shell's own "Killed" for a signal: the daemon discards it.
                    self.assertTrue(run.stderr.endswith(f"Error: {how}\n".encode()), run.stderr)
            with open(os.path.join(root, "tavrin.log")) as f:
                self.assertEqual(f.read().splitlines(), [
                    f"--- sandbox: tc-wrapper-1.0 ({how} dev): Error: {how}"
                    for how in ("exit", "TERM", "KILL")])


if __name__ == "__main__":
    if not SHELL:
        sys.exit("usage: shell_snapshot_test.py SHELL")
    unittest.main(verbosity=1)
