#!/usr/bin/env python3
"""tavrin-explain run as a program: the vectors the end-to-end tests prove on a real kernel, a
failed run, state across stdin lines, the JSON form, the listing, hostile input, that it starts
no process and writes nothing as an ordinary user, and the system calls it makes.

Usage: test_explain.py TESTCASE (the program is $TAVRIN_EXPLAIN)."""

import json
import os
import pty
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

EXPLAIN = os.environ.get("TAVRIN_EXPLAIN", "")
SANITIZED = os.environ.get("TAVRIN_SANITIZED", "0") != "0"
# The tests' time factor (tools/test sets it from the processors and the load).
try:
    TIME_FACTOR = max(1.0, float(os.environ.get("TAVRIN_TEST_TIME_FACTOR", "1")))
except ValueError:
    TIME_FACTOR = 1.0

IPT = "/system/bin/iptables-wrapper-1.0 -w "
IP6T = "/system/bin/ip6tables-wrapper-1.0 -w "
TC = "/system/bin/tc-wrapper-1.0 "


def explain(*args, stdin=None, **kwargs):
    return subprocess.run([EXPLAIN, *args], input=stdin, capture_output=True, check=False,
                          **kwargs)


def blocks(text):
    """The text form as a list of (line, records, reply) for each command line."""
    out = []
    for block in text.strip("\n").split("\n\n"):
        lines = block.split("\n")
        assert lines[0].startswith("> "), block
        assert lines[-1].startswith("reply  "), block
        out.append((lines[0][2:], lines[1:-1], lines[-1][len("reply  "):]))
    return out


def runs(records):
    return [r[len("run    "):] for r in records if r.startswith("run    ")]


def both(rule):
    return [IPT + rule, IP6T + rule]


class Vectors(unittest.TestCase):
    """Lines whose runs the end-to-end tests prove against the kernel's own state."""

    def check(self, line, expected_runs, args=()):
        res = explain(*args, *line.split(" "))
        self.assertEqual(res.returncode, 0, res.stderr)
        [(shown, records, reply)] = blocks(res.stdout.decode())
        self.assertEqual(shown, line)
        self.assertEqual(runs(records), expected_runs)
        self.assertEqual(reply, "true")
        return records

    def test_uid_rule_allow_inserts_the_drop(self):
        self.check("tavrin firewall set_uid_fw_rule 10123 mobile allow",
                   both("-I oem_cta_mobile -m owner --uid-owner 10123 -j DROP"))

    def test_priority_uid_switches_ack_priority_off_first(self):
        records = self.check(
            "tavrin firewall priority_set_uid 123",
            both("-t filter -I oem_priou -m owner --uid-owner 123 -j MARK --or-mark 0x80000000"))
        self.assertEqual(records[0], "ack    ifc_enable_ack_prio(0)")

    def test_network_forward(self):
        self.check("tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2",
                   ["/system/bin/ndc-wrapper-1.0 ipfwd enable ipsec"] +
                   both("-t mangle -I oem_mangle_pre -i wlan0 -j MARK --set-mark 0x10000") +
                   both("-t filter -I oem_fwd -i wlan0 -o ccmni0 -j ACCEPT") +
                   both("-t filter -I oem_out -o ccmni0 -m mark --mark 0x10000 -j ACCEPT") +
                   both("-t filter -I oem_input -i ccmni0 -j ACCEPT") +
                   ["/system/bin/ip-wrapper-1.0 -4 route add 10.1.0.0/16 dev ccmni0 table 100"])

    def test_throttle_brings_ifb0_up_between_egress_and_ingress(self):
        records = self.check("tavrin throttle set ccmni0 1000 500", [
            TC + "qdisc del dev ccmni0 root",
            TC + "qdisc del dev ccmni0 ingress",
            TC + "qdisc del dev ifb0 root",
            TC + "qdisc add dev ccmni0 root handle 1: htb default 1 r2q 1000",
            TC + "class add dev ccmni0 parent 1: classid 1:1 htb rate 500kbit",
            TC + "qdisc add dev ifb0 root handle 1: htb default 1 r2q 1000",
            TC + "class add dev ifb0 parent 1: classid 1:1 htb rate 1000kbit",
            TC + "qdisc add dev ccmni0 ingress",
            TC + "filter add dev ccmni0 parent ffff: protocol ip prio 10 u32 match u32 0 0 "
            "flowid 1:1 action mirred egress redirect dev ifb0",
        ])
        up = records.index("up     ifb0")
        self.assertEqual(records[up - 1], "run    " + TC +
                         "class add dev ccmni0 parent 1: classid 1:1 htb rate 500kbit")

    def test_modem_throttle_goes_to_the_up_modems_only(self):
        records = self.check("tavrin throttle set modem 1000 600", [
            TC + "qdisc del dev ccmni2 root",
            TC + "qdisc del dev ccmni2 ingress",
            TC + "qdisc del dev ifb0 root",
            TC + "qdisc add dev ccmni2 root handle 1: htb default 1 r2q 1000",
            TC + "class add dev ccmni2 parent 1: classid 1:1 htb rate 600kbit",
            TC + "qdisc add dev ifb0 root handle 1: htb default 1 r2q 1000",
            TC + "class add dev ifb0 parent 1: classid 1:1 htb rate 1000kbit",
            TC + "qdisc add dev ccmni2 ingress",
            TC + "filter add dev ccmni2 parent ffff: protocol ip prio 10 u32 match u32 0 0 "
            "flowid 1:1 action mirred egress redirect dev ifb0",
        ], args=("--up", "ccmni2"))
        self.assertIn("log    D TavrinThrottle: ccmni2 is up, n = 1, mask = 0x4", records)

    def test_usb_client_from_the_arp_file(self):
        with tempfile.NamedTemporaryFile("w") as arp:
            arp.write("IP address       HW type     Flags       HW address            Mask     "
                      "Device\n"
                      "10.0.1.9         0x1         0x2         02:00:00:00:00:01     *        "
                      "rndis0\n")
            arp.flush()
            records = self.check("tavrin firewall get_usb_client rndis0", [],
                                 args=("--arp", arp.name))
        self.assertIn("prop   vendor.net.rndis.client=10.0.1.9", records)


class Failures(unittest.TestCase):

    def test_failed_run_logs_its_line_and_the_reply_is_false(self):
        for build, line in [
            ("userdebug", "exec() res=0, status=256 for " + IPT +
             "-I oem_cta_mobile -m owner --uid-owner 10123 -j DROP "),
            ("user", "exec() res=0, status=256"),
        ]:
            with self.subTest(build=build):
                res = explain("--build-type", build, "--fail", "1=1", "tavrin", "firewall",
                              "set_uid_fw_rule", "10123", "mobile", "allow")
                self.assertEqual(res.returncode, 0, res.stderr)
                [(_, records, reply)] = blocks(res.stdout.decode())
                self.assertEqual(records, [
                    "run    " + IPT + "-I oem_cta_mobile -m owner --uid-owner 10123 -j DROP",
                    "log    E TavrinIptables: " + line,
                    "run    " + IP6T + "-I oem_cta_mobile -m owner --uid-owner 10123 -j DROP",
                    "log    E TavrinService: run command firewall failed",
                ])
                self.assertEqual(reply, "false")

    def test_signal_and_exec_failures_apply_to_each_line(self):
        lines = b"tavrin firewall clear_fw_chain oem_fwd\n" * 2
        res = explain("--build-type", "eng", "--fail", "1=signal:9", "--fail", "2=exec",
                      stdin=lines)
        self.assertEqual(res.returncode, 0, res.stderr)
        for _, records, reply in blocks(res.stdout.decode()):
            self.assertEqual([r for r in records if r.startswith("log ")], [
                "log    E TavrinIptables: exec() res=0, status=9 for " + IPT + "-F oem_fwd ",
                "log    E TavrinIptables: exec() res=-1, status=0 for " + IP6T + "-F oem_fwd ",
                "log    E TavrinService: run command firewall failed",
            ])
            self.assertEqual(reply, "false")

    def test_a_run_past_the_deadline_is_killed_and_the_line_goes_on(self):
        """The run's outcome is the watcher's SIGKILL; the runner's line names the command on
        debuggable builds only, and the runs after it still happen."""
        rule = "-I oem_cta_mobile -m owner --uid-owner 10123 -j DROP"
        for build, line in [("userdebug", "Run timed out after 10 s: " + IPT + rule + " "),
                            ("user", "Run timed out after 10 s")]:
            with self.subTest(build=build):
                res = explain("--build-type", build, "--fail", "1=timeout", "tavrin", "firewall",
                              "set_uid_fw_rule", "10123", "mobile", "allow")
                self.assertEqual(res.returncode, 0, res.stderr)
                [(_, records, reply)] = blocks(res.stdout.decode())
                self.assertEqual(records, [
                    "run    " + IPT + rule,
                    "log    E TavrinIptables: " + line,
                    "run    " + IP6T + rule,
                    "log    E TavrinService: run command firewall failed",
                ])
                self.assertEqual(reply, "false")
        # Each line's second run, also a tc run, whose runner logs no failure of its own.
        res = explain("--json", "--fail", "2=timeout",
                      stdin=b"tavrin throttle set ccmni0 -1 -1\ntavrin firewall clear_fw_chain x\n")
        self.assertEqual(res.returncode, 0, res.stderr)
        for shown in res.stdout.decode().splitlines():
            records = json.loads(shown)["records"]
            killed = [i for i, r in enumerate(records) if r["type"] == "run" and "signal" in r]
            self.assertEqual(len(killed), 1, records)
            self.assertEqual(records[killed[0]]["signal"], 9)
            self.assertEqual(records[killed[0] + 1]["text"], "Run timed out after 10 s")

    def test_a_failure_no_line_reaches_is_refused(self):
        """The lines still show, but a --fail that no run took is said, and the status is 2."""
        line = b"tavrin firewall set_uid_fw_rule 10123 mobile allow\n"
        for fail, lines, status in (("2=1", line, 0), ("3=1", line, 2),
                                    ("3=1", line + b"tavrin firewall set_nsiot_firewall\n", 0),
                                    ("1=exec", b"tavrin x\n", 2)):
            with self.subTest(fail=fail, lines=lines):
                res = explain("--fail", fail, stdin=lines)
                self.assertEqual(res.returncode, status, res.stderr)
                self.assertEqual(len(blocks(res.stdout.decode())), lines.count(b"\n"))
                run = fail.split("=")[0]
                self.assertEqual(res.stderr.decode().startswith(
                    f"tavrin-explain: --fail {run}: no run {run} failed"), status == 2,
                    res.stderr)
        words = explain("--fail", "9=1", *line.decode().split())
        self.assertEqual(words.returncode, 2)
        self.assertEqual(words.stderr, b"tavrin-explain: --fail 9: no run 9 failed, as no line "
                                       b"made that many (the most was 2)\n")

    def test_closed_clears_and_a_throttle_clear_without_its_root(self):
        """From a fresh start the test-mode filters are closed: their clears run nothing (start-up
        has rebuilt oem_data). A throttle clear goes on past a missing root qdisc to the ingress
        redirection."""
        def run(rule):
            return "run    " + rule
        nsiot_closed = "log    E TavrinFirewall: clearNsiotFirewall invalid,openNsiotFlag = flase"
        reset = "log    I TavrinThrottle: reset ccmni0 qdisc"
        no_root = "log    E TavrinThrottle: Fail to execute qdisc del dev ccmni0 root"
        del_ingress = run(TC + "qdisc del dev ccmni0 ingress")
        cases = [
            ("tavrin firewall clear_nsiot_firewall", [], [nsiot_closed]),
            ("tavrin firewall clear_volte_nsiot_firewall ccmni1", [], []),
            ("tavrin throttle set ccmni0 -1 -1", ["--fail", "1=1"],
             [reset, run(TC + "qdisc del dev ccmni0 root"), no_root, del_ingress,
              run(TC + "qdisc del dev ifb0 root")]),
            ("tavrin throttle set ccmni0 -1 -1", ["--fail", "1=1", "--fail", "2=1"],
             [reset, run(TC + "qdisc del dev ccmni0 root"), no_root, del_ingress]),
        ]
        for line, fail, expected in cases:
            with self.subTest(line=line, fail=fail):
                res = explain("--build-type", "userdebug", *fail, *line.split(" "))
                self.assertEqual(res.returncode, 0, res.stderr)
                [(_, records, reply)] = blocks(res.stdout.decode())
                self.assertEqual(records, expected)
                self.assertEqual(reply, "true")

    def test_usage_errors_exit_2(self):
        for args in (["--fail", "0=1"], ["--fail", "1=256"], ["--fail", "1=signal:0"],
                     ["--fail", "1=1", "--fail", "1=exec"], ["--fail", "1=timeout:10"],
                     ["--fail", "1=timeout", "--fail", "1=1"], ["--fail"], ["--up", ""],
                     ["--up", "a" * 16], ["--bogus"], ["--markdown"], ["--list", "tavrin"],
                     ["--arp", "/nonexistent/arp", "tavrin"]):
            with self.subTest(args=args):
                res = explain(*args, stdin=b"")
                self.assertEqual(res.returncode, 2)
                self.assertEqual(res.stdout, b"")
                self.assertTrue(res.stderr.startswith(b"tavrin-explain: "), res.stderr)

    def test_help_names_the_exit_statuses(self):
        for flag in ("-h", "--help"):
            res = explain(flag)
            self.assertEqual(res.returncode, 0)
            self.assertIn(b"Exit status: 0 when every line ran", res.stdout)


class State(unittest.TestCase):

    def test_second_set_of_a_group_creates_no_chain(self):
        res = explain(stdin=b"tavrin firewall priority_set_uid.2 100\n"
                      b"tavrin firewall priority_set_uid.2 101\n")
        self.assertEqual(res.returncode, 0, res.stderr)
        first, second = blocks(res.stdout.decode())
        mark = "-m owner --uid-owner {} -j MARK --or-mark 0x40000000"
        self.assertEqual(runs(first[1]),
                         both("-t filter -N oem_priou_2") +
                         both("-t filter -A oem_priou -j oem_priou_2") +
                         both("-t filter -I oem_priou_2 " + mark.format(100)))
        self.assertEqual(runs(second[1]), both("-t filter -I oem_priou_2 " + mark.format(101)))
        self.assertNotIn("ack    ifc_enable_ack_prio(0)", second[1])

    def test_a_test_mode_firewall_opens_once(self):
        res = explain(stdin=b"tavrin firewall set_nsiot_firewall\n"
                      b"tavrin firewall set_nsiot_firewall\n")
        first, second = blocks(res.stdout.decode())
        self.assertEqual(len(runs(first[1])), 9)
        self.assertEqual(second[1], ["log    D TavrinFirewall: Nsiot already opened!"])

    def test_startup_shows_the_hook_chain_and_the_test_mode_filters_closed(self):
        res = explain("--startup", "tavrin", "throttle", "cat", "modem", "rx")
        startup = res.stdout.decode().split("\n\n")[0].split("\n")
        self.assertEqual(startup[0], "> (start-up)")
        self.assertEqual(runs(startup), [
            w + "-t mangle " + rule
            for rule in ("-D PREROUTING -j oem_mangle_pre", "-F oem_mangle_pre",
                         "-X oem_mangle_pre", "-N oem_mangle_pre",
                         "-I PREROUTING -j oem_mangle_pre")
            for w in (IPT, IP6T)] + [
            w + "-t filter " + rule
            for rule in ("-F oem_data", "-A oem_data -j oem_priou", "-A oem_data -j oem_priot")
            for w in (IPT, IP6T)])
        # The filters are closed after the hook set-up and its two lines.
        timing = [i for i, r in enumerate(startup) if "Initializing iptables" in r]
        flush = startup.index("run    " + IPT + "-t filter -F oem_data")
        self.assertEqual(len(timing), 1)
        self.assertLess(timing[0], flush)
        self.assertIn("log    I TavrinFirewall: setupIptablesHooks done in oem_iptables_init",
                      startup)
        # Without the flag the start-up is silent.
        quiet = explain("tavrin", "throttle", "cat", "modem", "rx").stdout.decode()
        self.assertEqual(quiet, "> tavrin throttle cat modem rx\nreply  true\n\n")

    def test_dump_follows_the_lines_and_tells_their_state(self):
        lines = (b"tavrin firewall priority_set_uid.3 100\n"
                 b"tavrin firewall set_nsiot_firewall\n")
        res = explain("--dump", "--fail", "2=1", stdin=lines)
        self.assertEqual(res.returncode, 0, res.stderr)
        text = res.stdout.decode()
        lines_part, dump = text.split("> (dump)\n")
        self.assertEqual([b[0] for b in blocks(lines_part)],
                         ["tavrin firewall priority_set_uid.3 100",
                          "tavrin firewall set_nsiot_firewall"])
        self.assertEqual([l for l in dump.split("\n") if not l.startswith(" ")],
                         ["service:", "commands:", "recent:", "state:", "tools:", ""])
        self.assertIn("\n  nsiot firewall: open\n", dump)
        self.assertIn("\n  booster group 3: uid 1, five-tuple 0\n", dump)
        # The second run of each line failed; both lines say so.
        self.assertIn(" false   9 runs ", dump)
        self.assertIn("\n      failed: exit 1: " + IP6T + "-t filter -N oem_priou_3\n", dump)
        self.assertIn("\n      failed: exit 1: " + IP6T +
                      "-t filter -I oem_data -p udp --dport 53 -j DROP\n", dump)
        js = explain("--json", "--dump", stdin=lines)
        self.assertIn("booster group 3: uid 1", json.loads(js.stdout.splitlines()[-1])["dump"])


def printable_length(text, i):
    """The length of the character at text[i] when it is well-formed UTF-8 from U+00A0 up, else 0.
    """
    lead = text[i]
    length = 2 if 0xc2 <= lead <= 0xdf else 3 if 0xe0 <= lead <= 0xef else \
        4 if 0xf0 <= lead <= 0xf4 else 0
    try:
        char = text[i:i + length].decode("utf-8")
    except UnicodeDecodeError:
        return 0
    return length if length and len(char) == 1 and ord(char) >= 0xa0 else 0


def escape(text):
    """The text form's escapes of a string of bytes."""
    out = b""
    i = 0
    while i < len(text):
        c = text[i]
        length = 1
        if c == 0x5c:
            out += b"\\\\"
        elif c == 0x0a:
            out += b"\\n"
        elif c == 0x09:
            out += b"\\t"
        elif c == 0x0d:
            out += b"\\r"
        elif 0x20 <= c < 0x7f:
            out += bytes([c])
        else:
            length = printable_length(text, i) if c >= 0x80 else 0
            out += text[i:i + length] if length else b"\\x%02x" % c
            length = length or 1
        i += length
    return out


def render(obj):
    """A JSON object in the text form, from the bytes its strings stand for."""
    def b(s):
        return s.encode("latin-1")
    out = [b"> " + escape(b(obj["line"]))]
    for r in obj["records"]:
        # Each record's type is the text form's word, padded to the same column.
        word = b"%-6s " % r["type"].encode()
        kind = r["type"]
        if kind == "run":
            out.append(word + b" ".join(escape(b(w)) if w else b"''" for w in r["argv"]))
        elif kind == "log":
            text = b(r["text"])
            if text.endswith(b"\n"):
                text = text[:-1]
            out.append(word + b"%s %s: %s" % (r["priority"].encode(), escape(b(r["tag"])),
                                              escape(text)))
        elif kind == "ack":
            out.append(word + b"ifc_enable_ack_prio(%d)" % r["enable"])
        elif kind == "prop":
            out.append(word + escape(b(r["key"])) + b"=" + escape(b(r["value"])))
        elif kind in ("up", "down"):
            out.append(word + escape(b(r["interface"])))
        else:
            raise AssertionError(kind)
    out.append(b"reply  " + (b"true" if obj["reply"] else b"false"))
    return b"\n".join(out) + b"\n\n"


class Json(unittest.TestCase):

    def test_json_matches_the_text_form(self):
        lines = (b"tavrin firewall priority_set_uid.1 7\n"
                 b"tavrin throttle set ccmni0 100 200\n"
                 b"tavrin firewall get_usb_client rndis0\n"
                 b"tavrin firewall priority_clear_uid.1 7\n"
                 b"tavrin firewall set_plmn_iface_rule cc\"\\0 3 allow\n"
                 b"tavrin fire\twall\x01 x\x7f \xc3\xa4 \xff \xc2\x9b \xe2\x82\xac\n"
                 b"tavrin firewall set_uid_fw_rule 1 mobile allow\n")
        args = ["--build-type", "userdebug", "--fail", "2=3"]
        text = explain(*args, stdin=lines)
        js = explain("--json", *args, stdin=lines)
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertEqual(js.returncode, 0, js.stderr)
        objects = [json.loads(l) for l in js.stdout.decode("ascii").splitlines()]
        self.assertEqual(len(objects), 7)
        self.assertEqual(b"".join(render(o) for o in objects), text.stdout)
        self.assertEqual(objects[5]["line"].encode("latin-1"),
                         b"tavrin fire\twall\x01 x\x7f \xc3\xa4 \xff \xc2\x9b \xe2\x82\xac")
        # Each run says how it ended.
        first = [r for r in objects[0]["records"] if r["type"] == "run"]
        self.assertEqual([r["exit"] for r in first[:2]], [0, 3])
        killed = json.loads(explain("--json", "--fail", "1=signal:9", "--fail", "2=exec",
                                    "tavrin", "firewall", "clear_fw_chain", "oem_fwd").stdout)
        self.assertEqual([{k: v for k, v in r.items() if k != "argv"}
                          for r in killed["records"] if r["type"] == "run"],
                         [{"type": "run", "signal": 9}, {"type": "run", "started": False}])
        # The failed "-N" of the first line reads as a group chain left behind, which the set
        # takes over: true.
        self.assertEqual([o["reply"] for o in objects],
                         [True, True, True, False, False, False, False])


class Terminal(unittest.TestCase):

    def test_hints_on_a_terminal_only(self):
        """Read from a terminal, it says that it waits for lines; from a pipe it says nothing
        (the Sandboxed case checks an empty stderr)."""
        controller, terminal = pty.openpty()
        try:
            os.write(controller, b"tavrin throttle cat wlan0 rx\n\x04")
            res = subprocess.run([EXPLAIN], stdin=terminal, capture_output=True, check=False,
                                 timeout=60 * TIME_FACTOR)
        finally:
            os.close(controller)
            os.close(terminal)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertTrue(res.stderr.startswith(b"tavrin-explain: reading command lines from the "
                                              b"terminal"), res.stderr)
        self.assertIn(b"reply  true", res.stdout)


class Listing(unittest.TestCase):

    def test_rows_have_six_fields_and_describe_the_grammar(self):
        res = explain("--list")
        self.assertEqual(res.returncode, 0, res.stderr)
        rows = [l.split("\t") for l in res.stdout.decode().splitlines()]
        self.assertEqual(len(rows), 27)
        for row in rows:
            self.assertEqual(len(row), 6, row)
            self.assertIn(row[0], ("firewall", "throttle", "network"))
            self.assertTrue(all(n.isdigit() for n in row[2].split(",")), row)
            self.assertTrue(row[4], row)
        by_name = {(r[0], r[1]): r for r in rows}
        self.assertEqual(by_name[("throttle", "set")][2:4],
                         ["5", "Missing command using throttle set"])
        self.assertEqual(by_name[("firewall", "priority_set_uid")][2:4],
                         ["3", "Usage: firewall priority_set_uid <uid>"])
        self.assertEqual(by_name[("network", "forward")][2], ",".join(map(str, range(8, 26))))
        self.assertEqual(by_name[("firewall", "set_nsiot_firewall")][3], "")
        self.assertEqual(by_name[("throttle", "set")][5], "<interface> <rx_kbit> <tx_kbit>")
        self.assertEqual(by_name[("firewall", "set_nsiot_firewall")][5], "[word...]")
        self.assertEqual(by_name[("firewall", "priority_set_uid.N")][5], "<uid>")


class Sandboxed(unittest.TestCase):
    """As an ordinary user that may start no process, in a directory it cannot write, it gives
    what the normal run gives and leaves nothing behind."""

    LINES = (b"tavrin throttle set ccmni0 1000 500\n"
             b"tavrin throttle set modem 1000 600\n"
             b"tavrin firewall get_usb_client rndis0\n"
             b"tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2\n"
             b"tavrin firewall priority_set_uid.3 5\n")
    ARGS = ("--up", "ccmni0,ccmni1", "--fail", "4=1")

    def test_same_output_without_privileges_or_processes(self):
        normal = explain(*self.ARGS, stdin=self.LINES)
        self.assertEqual(normal.returncode, 0, normal.stderr)
        # The build may sit under a folder only root may enter (root's home, mktemp -d): the
        # dropped user runs a copy from a folder of its own reach.
        with tempfile.TemporaryDirectory() as bin_dir, tempfile.TemporaryDirectory() as work:
            os.chmod(bin_dir, 0o755)
            program = os.path.join(bin_dir, "tavrin-explain")
            shutil.copy(EXPLAIN, program)
            os.chmod(program, 0o755)
            os.chmod(work, 0o555)

            def drop():
                if os.geteuid() == 0:
                    os.setgroups([])
                    os.setgid(65534)
                    os.setuid(65534)
                resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))

            # LeakSanitizer's exit check needs a task of its own; the normal run makes it.
            confined = subprocess.run(
                [program, *self.ARGS], input=self.LINES, capture_output=True, check=False,
                cwd=work, preexec_fn=drop,
                env={"PATH": "/nonexistent", "ASAN_OPTIONS": "detect_leaks=0"})
            self.assertEqual(os.listdir(work), [])
        self.assertEqual(confined.returncode, 0, confined.stderr)
        self.assertEqual(confined.stderr, b"")
        self.assertEqual(confined.stdout, normal.stdout)
        # The limit holds: the same confinement makes a program that forks fail.
        self.assertNotEqual(subprocess.run(["/bin/sh", "-c", "/bin/true & wait"],
                                           preexec_fn=drop, capture_output=True).returncode, 0)


class Hostile(unittest.TestCase):
    """Input a hostile caller chooses is refused calmly or shown inert."""

    def test_arp_file_must_be_a_regular_file_of_at_most_a_mebibyte(self):
        with tempfile.TemporaryDirectory() as work:
            fifo = os.path.join(work, "fifo")
            os.mkfifo(fifo)
            large = os.path.join(work, "large")
            with open(large, "wb") as f:
                f.truncate((1 << 20) + 1)
            cases = [(fifo, "not a regular file"), ("/dev/zero", "not a regular file"),
                     (work, "not a regular file"),
                     (large, "larger than 1048576 bytes"),
                     (os.path.join(work, "none"), "No such file or directory")]

            def bounded():
                # Should it read /dev/zero, it stops at the limit, not at the machine's memory.
                if not SANITIZED:
                    resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))

            for path, reason in cases:
                with self.subTest(path=path):
                    res = explain("--arp", path, "tavrin", "firewall", "get_usb_client",
                                  "rndis0", timeout=30 * TIME_FACTOR, preexec_fn=bounded)
                    self.assertEqual(res.returncode, 2, res.stderr)
                    self.assertEqual(res.stdout, b"")
                    self.assertEqual(res.stderr.decode(),
                                     f"tavrin-explain: cannot read {path}: {reason}\n")

    def test_control_characters_of_every_kind_are_escaped(self):
        # C0, DEL, C1 as UTF-8 (U+009B is CSI) and as raw bytes, a stray continuation byte, an
        # overlong form and a surrogate; text from U+00A0 up stays as it is.
        line = (b"tavrin nosuch \x1b[31m \x7f \xc2\x9b[2J \x9b \xc2\x80 \xc2\x9f \xa0 \xc0\xaf "
                b"\xed\xa0\x80 \xc2\xa0 \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80\n")
        res = explain(stdin=line)
        self.assertEqual(res.returncode, 0, res.stderr)
        first = res.stdout.split(b"\n")[0]
        self.assertEqual(first, b"> tavrin nosuch \\x1b[31m \\x7f \\xc2\\x9b[2J \\x9b \\xc2\\x80 "
                         b"\\xc2\\x9f \\xa0 \\xc0\\xaf \\xed\\xa0\\x80 \xc2\xa0 \xc3\xa4 "
                         b"\xe2\x82\xac \xf0\x9f\x98\x80")
        text = res.stdout.decode("utf-8")
        self.assertFalse([c for c in text if c != "\n" and (ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0)])


# A sound line for every row of the listing, in the row's word count; "X.N" rows take group 2.
ROW_LINES = {
    ("firewall", "set_udp_forwarding"): "rndis0 ccmni0 192.168.42.129",
    ("firewall", "clear_udp_forwarding"): "rndis0 ccmni0",
    ("firewall", "get_usb_client"): "rndis0",
    ("firewall", "set_nsiot_firewall"): "",
    ("firewall", "clear_nsiot_firewall"): "",
    ("firewall", "set_volte_nsiot_firewall"): "ccmni0",
    ("firewall", "clear_volte_nsiot_firewall"): "ccmni0",
    ("firewall", "set_plmn_iface_rule"): "ccmni0 3 allow",
    ("firewall", "set_uid_fw_rule"): "10123 mobile allow",
    ("firewall", "clear_fw_chain"): "oem_fwd",
    ("firewall", "set_interface_for_chain_rule"): "ccmni0 mobile allow",
    ("firewall", "priority_set_uid"): "10010",
    ("firewall", "priority_clear_uid"): "10010",
    ("firewall", "priority_clear_uid_all"): "",
    ("firewall", "priority_set_toup"): "10.0.0.1 1000 10.0.0.2 2000 tcp",
    ("firewall", "priority_clear_toup"): "10.0.0.1 1000 10.0.0.2 2000 tcp",
    ("firewall", "priority_clear_toup_all"): "",
    ("firewall", "set_nfqueue_fw_rule"): "ccmni0 allow",
    ("throttle", "cat"): "wlan0 rx",
    ("throttle", "set"): "ccmni0 1000 500",
    ("network", "forward"): "enable wlan0 ccmni0 10.1.0.0/16 100 2",
}
# The system calls that would start a process, open a socket or open a file: every one is shown.
TRACED = "fork,vfork,clone,clone3,execve,execveat,socket,socketpair,open,openat,openat2,creat"
WRITE_FLAGS = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND")


class Syscalls(unittest.TestCase):
    """Under strace, over a line for every row of the grammar (with the start-up, interfaces up,
    an ARP file and failed runs): no socket, no new process or program, nothing opened for
    writing."""

    def test_no_socket_process_or_write_over_every_row(self):
        strace = shutil.which("strace")
        self.assertIsNotNone(strace, "strace is missing: tools/setup installs it")
        rows = [l.split("\t") for l in explain("--list").stdout.decode().splitlines()]
        lines = []
        for row in rows:
            base = row[1][:-2] if row[1].endswith(".N") else row[1]
            self.assertIn((row[0], base), ROW_LINES, "a row without a line here")
            words = ["tavrin", row[0], base + (".2" if base != row[1] else "")]
            words += ROW_LINES[(row[0], base)].split()
            self.assertIn(str(len(words) - 1), row[2].split(","), words)
            lines.append(" ".join(words))
        self.assertEqual(len(lines), len(rows))
        with tempfile.TemporaryDirectory() as work:
            arp = os.path.join(work, "arp")
            with open(arp, "w") as f:
                f.write("IP address       HW type     Flags       HW address            Mask     "
                        "Device\n"
                        "10.0.1.9         0x1         0x2         02:00:00:00:00:01     *        "
                        "rndis0\n")
            stdin = "".join(l + "\n" for l in lines).encode()
            # LeakSanitizer's exit check would start a task of its own.
            env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
            calls, outputs = [], []
            for args in ([], ["--fail", "3=1", "--fail", "5=exec", "--fail", "6=timeout"]):
                trace = os.path.join(work, "trace")
                res = subprocess.run([strace, "-f", "-qq", "-o", trace, "-e", "trace=" + TRACED,
                                      EXPLAIN, "--startup", "--up", "ccmni0,ccmni2", "--arp", arp,
                                      *args],
                                     input=stdin, capture_output=True, env=env, check=False)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(res.stdout.count(b"\nreply  "), len(lines))
                outputs.append(res.stdout)
                with open(trace) as f:
                    calls += [re.sub(r"^\s*\d+\s+", "", l) for l in f.read().splitlines()]
        # The lines went through the interface code, the ARP table and the tool runs.
        for shown in (b"\nup     ifb0\n", b"\nprop   vendor.net.rndis.client=10.0.1.9\n",
                      b"\nrun    /system/bin/ndc-wrapper-1.0 "):
            self.assertIn(shown, outputs[0])
        # The one program of each run is tavrin-explain itself, which strace starts. A thread
        # (the run deadline's watcher) is no process.
        started = [c for c in calls if c.startswith(f'execve("{EXPLAIN}"')]
        self.assertEqual(len(started), 2, calls[:1])
        threads = [c for c in calls if c.startswith("clone") and "CLONE_THREAD" in c]
        wrong = [c for c in calls if c not in started and c not in threads and
                 (not c.startswith("open") or WRITE_FLAGS.search(c))]
        self.assertEqual(wrong, [])
        # The trace sees the files it opens: the ARP file, read only.
        self.assertTrue([c for c in calls if arp in c and "O_RDONLY" in c])


if __name__ == "__main__":
    if not EXPLAIN:
        sys.exit("set TAVRIN_EXPLAIN to the program")
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=1)
