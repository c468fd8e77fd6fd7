#!/usr/bin/env python3
"""tools/conform's readers: the reply that `service call` prints on a phone, the dump's latest
line and its failed runs, the state it compares, the clears it offers (and when it asks), the
lines a device cannot run, and the addition of docs/ANDROID.md a refused run needs.

    conform_test.py TOOLS_CONFORM
"""

import importlib.machinery
import importlib.util
import os
import sys
import unittest


def load(path):
    loader = importlib.machinery.SourceFileLoader("conform", path)
    spec = importlib.util.spec_from_loader("conform", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


conform = None
DOCS = None
INSTANCE = "vendor.ombrel.hardware.tavrin.ITavrins/default"


class ServiceCallReplyTest(unittest.TestCase):
    CASES = [
        ("true", "Result: Parcel(00000000 00000001   '........')\n", "true", "true"),
        ("false", "Result: Parcel(00000000 00000000   '........')\n", "false", "false"),
        # EX_ILLEGAL_ARGUMENT, "Illegal argument" (16 UTF-16 units), an empty stack trace header:
        # a dump of several lines, each after its offset, the text column in quotes.
        ("exception with its message",
         "Result: Parcel(\n"
         "  0x00000000: fffffffd 00000010 006c0049 0065006c '........I.l.l.e.'\n"
         "  0x00000010: 00610067 0020006c 00720061 00750067 'g.a.l. .a.r.g.u.'\n"
         "  0x00000020: 0065006d 0074006e 00000000 00000000 'm.e.n.t.........'\n"
         "  0x00000030: 00000000                            '....            ')\n",
         "exception", "EX_ILLEGAL_ARGUMENT (-3): Illegal argument"),
        ("exception without a message",
         "Result: Parcel(ffffffff ffffffff 00000000   '............')\n",
         "exception", "EX_SECURITY (-1)"),
        ("an unknown exception code",
         "Result: Parcel(ffffff00 ffffffff 00000000   '............')\n",
         "exception", "exception -256"),
        ("the transaction failed", 'Error: 0xffffffe0 "Broken pipe"\n', "error",
         'Error: 0xffffffe0 "Broken pipe"'),
        ("no such service", "service: Service %s does not exist\n" % INSTANCE, "error",
         "service: Service %s does not exist" % INSTANCE),
        ("nothing printed", "", "error", "unreadable reply: (nothing)"),
        ("no value after the code", "Result: Parcel(00000000   '....')\n", "error", None),
    ]

    def test_replies(self):
        for name, output, kind, text in self.CASES:
            with self.subTest(name):
                reply = conform.parse_service_call(output)
                self.assertEqual(reply.kind, kind)
                if text is not None:
                    self.assertEqual(reply.text, text)

    def test_text_column_that_looks_like_words_is_not_read(self):
        # The quoted column holds the bytes as characters; digits there are no words.
        reply = conform.parse_service_call("Result: Parcel(00000000 00000000   '00000001')\n")
        self.assertEqual(reply.kind, "false")


class DumpTest(unittest.TestCase):
    DUMP = """service:
  build type: userdebug
recent:
  the latest 32 lines, oldest first
  12-18 22:22:09.254 true    2 runs 11.317ms  tavrin firewall priority_set_uid 10010
  12-18 22:22:09.442 false   2 runs 10.779ms  tavrin firewall clear_fw_chain fw_INPUT
      failed: exit 1: /system/bin/iptables-wrapper-1.0 -w -F fw_INPUT
      failed: exit 1: /system/bin/ip6tables-wrapper-1.0 -w -F fw_INPUT
state:
  nsiot firewall: open
"""

    def test_failed_runs_of_the_latest_line(self):
        self.assertEqual(conform.latest_failed_runs(self.DUMP,
                                                    "tavrin  firewall clear_fw_chain fw_INPUT "),
                         ["exit 1: /system/bin/iptables-wrapper-1.0 -w -F fw_INPUT",
                          "exit 1: /system/bin/ip6tables-wrapper-1.0 -w -F fw_INPUT"])

    def test_another_callers_line_is_not_taken(self):
        self.assertIsNone(conform.latest_failed_runs(self.DUMP,
                                                     "tavrin firewall priority_set_uid 10010"))
        self.assertIsNone(conform.latest_failed_runs("", "tavrin throttle cat modem tx"))

    def test_a_line_as_the_dump_shows_it(self):
        self.assertEqual(conform.dump_escape("tavrin\tfirewall  a\\b \u00e9"),
                         "tavrin\\x09firewall a\\x5cb \\xc3\\xa9")
        self.assertEqual(conform.dump_escape("x" * 250), "x" * 200 + "... (250 bytes)")


class StateTest(unittest.TestCase):
    OUTPUT = """\036link
2: ccmni0@if2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP
3: wlan0@if3: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN
\036save iptables
*filter
:INPUT ACCEPT [10:200]
:bw_INPUT - [0:0]
:fw_INPUT - [0:0]
:oem_priou - [0:0]
-A INPUT -j fw_INPUT
-A INPUT -j bw_INPUT
-A fw_INPUT -i wlan0 -j RETURN
-A fw_INPUT -j fw_dozable
-A oem_data -j oem_priou
-A oem_priou -m owner --uid-owner 10010 -j MARK --or-mark 0x80000000
COMMIT
\036tc ccmni0
qdisc noqueue 0: root refcnt 2
qdisc htb 1: root refcnt 2 r2q 1000 default 0x1 direct_packets_stat 7 direct_qlen 1000
\036forwarding
ipv4 0 ipv6 1
"""

    def test_only_what_the_daemon_writes(self):
        state, links = conform.parse_state(self.OUTPUT, ["ccmni0", "wlan0", "rndis0"])
        self.assertEqual(links, {"ccmni0": "up", "wlan0": "down"})
        self.assertEqual(state["link"], ["ccmni0 up", "wlan0 down"])
        self.assertEqual(state["iptables filter"], [
            "-N oem_priou", "-A fw_INPUT -i wlan0 -j RETURN", "-A oem_data -j oem_priou",
            "-A oem_priou -m owner --uid-owner 10010 -j MARK --or-mark 0x80000000"])
        self.assertEqual(state["tc ccmni0"], ["qdisc htb 1: root r2q 1000 default 0x1"])
        self.assertEqual(state["forwarding"], ["ipv4 0 ipv6 1"])

    def test_changes_count_copies(self):
        before = {"iptables filter": ["-A oem_out -j ACCEPT"]}
        after = {"iptables filter": ["-A oem_out -j ACCEPT", "-A oem_out -j ACCEPT"],
                 "route 100": ["10.1.0.0/16 dev ccmni1 scope link"]}
        self.assertEqual(conform.change_lines(conform.changes(before, after)),
                         ["iptables filter: + -A oem_out -j ACCEPT",
                          "route 100: + 10.1.0.0/16 dev ccmni1 scope link"])
        self.assertEqual(conform.change_lines(conform.changes(after, before)),
                         ["iptables filter: - -A oem_out -j ACCEPT",
                          "route 100: - 10.1.0.0/16 dev ccmni1 scope link"])

    def test_runs_failed_on_one_side_only(self):
        self.assertEqual(conform.without(["a", "b", "a", "c"], ["a", "c", "d"]), ["b", "a"])


class ClearsTest(unittest.TestCase):
    CASES = [
        ("what no later line cleared, last set first", [
            "tavrin firewall priority_set_uid 10010",
            "tavrin firewall set_udp_forwarding rndis0 ccmni1 192.168.42.129",
            "tavrin throttle set wlan0 1000 500",
            "tavrin network forward enable wlan0 ccmni1 10.1.0.0/16 100 2",
            "tavrin firewall set_nfqueue_fw_rule 10010 add",
        ], ["tavrin firewall set_nfqueue_fw_rule 10010 delete",
            "tavrin network forward disable wlan0 ccmni1 10.1.0.0/16 100 2",
            "tavrin throttle set wlan0 -1 -1",
            "tavrin firewall clear_udp_forwarding rndis0 ccmni1",
            "tavrin firewall priority_clear_uid 10010"]),
        ("cleared by their own lines", [
            "tavrin firewall set_uid_fw_rule 10010 mobile allow",
            "tavrin firewall set_uid_fw_rule 10010 mobile deny",
            "tavrin firewall set_nfqueue_fw_rule 10010 add",
            "tavrin firewall set_nfqueue_fw_rule 10010 remove",
            "tavrin throttle set modem 1000 600",
            "tavrin throttle set modem -1 -1",
        ], []),
        ("a clear-all clears its own group only", [
            "tavrin firewall priority_set_uid.2 10010",
            "tavrin firewall priority_set_uid.3 10010",
            "tavrin firewall priority_set_toup.3 10.0.0.1 1000 10.0.0.2 2000 tcp",
            "tavrin firewall priority_clear_uid_all.3",
        ], ["tavrin firewall priority_clear_toup.3 10.0.0.1 1000 10.0.0.2 2000 tcp",
            "tavrin firewall priority_clear_uid.2 10010"]),
        ("a word other than deny inserts", [
            "tavrin firewall set_interface_for_chain_rule wlan0 dozable Allow",
        ], ["tavrin firewall set_interface_for_chain_rule wlan0 dozable deny"]),
    ]

    def test_open_sets(self):
        for name, lines, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(conform.open_sets(lines), expected)

    def test_the_default_rows_clear_all_they_set(self):
        self.assertEqual(conform.open_sets(conform.ROWS), [])


class NeedsTest(unittest.TestCase):
    """Which lines a device cannot run, and why: tc needs its interface, the modem throttle a
    ccmni up, an ingress limit ifb0, a forwarding route its interface up."""
    ROWS = [("throttle", "set", "<interface> <rx_kbit> <tx_kbit>"),
            ("throttle", "cat", "<interface> <rx|tx>"),
            ("network", "forward",
             "<enable|disable> <from_if> <to_if> <destination> <table> <family> [word...]"),
            ("firewall", "set_interface_for_chain_rule", "<interface> <dozable|powersave> "
             "<allow|deny>")]
    LINKS = {"ccmni0": "down", "ccmni1": "down", "ccmni2": "up", "wlan0": "down",
             "ifb0": "down"}
    CASES = [
        ("tavrin throttle set wlan0 1000 500", None),
        ("tavrin throttle set wlan0 -1 500", None),
        ("tavrin throttle set wwan0 -1 2000", "needs wwan0"),
        ("tavrin throttle set wwan0 1000 -1", "needs wwan0"),
        ("tavrin throttle set modem 1000 600", None),
        ("tavrin throttle cat wwan0 rx", None),
        ("tavrin network forward enable wlan0 ccmni1 10.1.0.0/16 100 2", "needs ccmni1 up"),
        ("tavrin network forward disable wlan0 ccmni2 10.1.0.0/16 100 2", None),
        ("tavrin network forward enable wlan0 wwan0 10.1.0.0/16 100 2", "needs wwan0 up"),
        # Rules name interfaces without needing them.
        ("tavrin firewall set_interface_for_chain_rule wwan0 powersave allow", None),
    ]

    def listing(self):
        listing = conform.Listing.__new__(conform.Listing)
        listing.rows = [{"command": c, "sub": sub, "arguments": a} for c, sub, a in self.ROWS]
        return listing

    def test_lines_that_act_on_what_the_device_lacks_are_not_run(self):
        listing = self.listing()
        for line, reason in self.CASES:
            with self.subTest(line):
                self.assertEqual(conform.unmet(conform.needs(listing, line.split()),
                                               self.LINKS), reason)
        no_modem = dict(self.LINKS, ccmni2="down")
        del no_modem["ifb0"]
        self.assertEqual(
            conform.unmet(conform.needs(listing, "tavrin throttle set modem 1000 600".split()),
                          no_modem),
            "needs one of ccmni0, ccmni1, ccmni2 up and ifb0")


class AdditionsTest(unittest.TestCase):
    """A refused run names the addition of docs/ANDROID.md whose pattern accepts it."""

    def test_each_refused_run_names_its_addition(self):
        additions = conform.additions_of(DOCS)
        self.assertEqual(sorted(additions), [1, 2, 3, 4, 5, 6])
        for failed, numbers in (
                (["exit 1: /system/bin/iptables-wrapper-1.0 -w -I fw_INPUT -i wlan0 -j RETURN",
                  "exit 1: /system/bin/ip6tables-wrapper-1.0 -w -D fw_OUTPUT -o wlan0 -j "
                  "RETURN"], [1, 2]),
                (["exit 1: /system/bin/ip6tables-wrapper-1.0 -w -F fw_OUTPUT"], [3]),
                (["result 256: /system/bin/tc-wrapper-1.0 qdisc add dev ifb0 root handle 1: "
                  "htb default 1 r2q 1000"], [4]),
                (["exit 1: /system/bin/tc-wrapper-1.0 qdisc del dev wwan0 root"], [5]),
                (["exit 1: /system/bin/ip-wrapper-1.0 -4 route add 10.1.0.0/16 dev ccmni1 "
                  "table 100"], [6]),
                # Not a refusal any addition lifts: a tool's own failure.
                (["exit 2: /system/bin/tc-wrapper-1.0 qdisc del dev ccmni0 root"], []),
                (["exit 1: /system/bin/iptables-wrapper-1.0 -w -F bw_INPUT"], [])):
            with self.subTest(failed[0]):
                self.assertEqual(conform.fixed_by(additions, failed), numbers)
        self.assertEqual(conform.additions_of("/nonexistent"), {})


class QuestionTest(unittest.TestCase):
    def test_the_clears_are_asked_about_only_when_there_are_some(self):
        class Terminal:
            asked = 0

            def isatty(self):
                return True

            def readline(self):
                Terminal.asked += 1
                return "y\n"

            def write(self, _text):
                pass

            def flush(self):
                pass

        saved = sys.stdin, sys.stderr
        sys.stdin = sys.stderr = Terminal()
        try:
            self.assertFalse(conform.want_clear(None, 0))
            self.assertEqual(Terminal.asked, 0)
            self.assertTrue(conform.want_clear(None, 2))
            self.assertEqual(Terminal.asked, 1)
            # As asked on the command line, also with nothing to clear (it looks back).
            self.assertTrue(conform.want_clear(True, 0))
            self.assertFalse(conform.want_clear(False, 2))
            self.assertEqual(Terminal.asked, 1)
        finally:
            sys.stdin, sys.stderr = saved


class ReportTest(unittest.TestCase):
    """The text report: its head warns of what the device held and names the lines not run,
    each row follows as it finishes, and the summary counts the lines not run apart."""
    REPORT = {"device": "sandbox d", "reference": "sandbox r (open wrappers)",
              "interfaces": {"made in the reference": [], "removed from the reference": []},
              "not fresh": ["iptables filter: + -A oem_out -j ACCEPT"],
              "not run": {2: "needs wwan0", 3: "needs wwan0"}, "open sets": []}
    ENTRIES = [
        {"line": "tavrin firewall clear_fw_chain fw_INPUT", "device": "false",
         "reference": "true", "conforms": False, "additions": [3],
         "failed on the device only": ["exit 1: /system/bin/iptables-wrapper-1.0 -w -F fw_INPUT"],
         "failed on the reference only": [], "changed on the device only": [],
         "changed on the reference only": []},
        {"line": "tavrin throttle set wwan0 -1 2000", "device": "not run",
         "reference": "not run", "not run": "needs wwan0", "conforms": False},
        {"line": "tavrin throttle set wwan0 -1 -1", "device": "not run",
         "reference": "not run", "not run": "needs wwan0", "conforms": False}]

    def test_the_parts_of_the_report(self):
        head = conform.head_text(self.REPORT).splitlines()
        self.assertEqual(head[1:4], [
            "warning: the device was not fresh: before the first line it held (+) or lacked (-) "
            "what a fresh one does not, and a DIFF may come from that:",
            "  iptables filter: + -A oem_out -j ACCEPT",
            "not run, as the device lacks what they act on (2 lines): #2, #3 needs wwan0"])
        self.assertEqual(conform.entry_text(1, self.ENTRIES[0]).splitlines()[-1],
                         "        the system image's wrapper needs addition 3 (docs/ANDROID.md, "
                         "\"What the system image must accept instead\")")
        self.assertEqual(conform.entry_text(2, self.ENTRIES[1]).splitlines(), [
            "   2  -         -              tavrin throttle set wwan0 -1 2000",
            "        not run: needs wwan0"])
        summary = conform.summary_text(dict(self.REPORT, lines=self.ENTRIES)).splitlines()
        self.assertEqual(summary[1:], [
            "0 of 1 lines conform; differ: #1; not run: 2",
            "the additions that the DIFFs need: 3 (docs/ANDROID.md, \"What the system image "
            "must accept instead\")"])

    def test_each_part_reaches_a_pipe_as_it_is_written(self):
        class Pipe:
            def __init__(self):
                self.flushed = []
                self.pending = ""

            def write(self, text):
                self.pending += text

            def flush(self):
                self.flushed.append(self.pending)
                self.pending = ""

        class Quiet:
            def clear(self):
                pass

        saved = sys.stdout
        sys.stdout = pipe = Pipe()
        try:
            output = conform.Output(False, Quiet())
            for part in ("head\n", "row 1\n", "row 2\n"):
                output.write(part)
            output.end({})
        finally:
            sys.stdout = saved
        self.assertEqual(pipe.flushed, ["head\n", "row 1\n", "row 2\n"])


if __name__ == "__main__":
    conform = load(sys.argv.pop(1))
    DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(conform.__file__))),
                        "docs/ANDROID.md")
    unittest.main()
