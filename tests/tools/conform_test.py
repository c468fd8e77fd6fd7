#!/usr/bin/env python3
"""tools/conform's readers: the reply that `service call` prints on a phone, the dump's latest
line and its failed runs, the state it compares, and the clears it offers.

    conform_test.py TOOLS_CONFORM
"""

import importlib.machinery
import importlib.util
import sys
import unittest


def load(path):
    loader = importlib.machinery.SourceFileLoader("conform", path)
    spec = importlib.util.spec_from_loader("conform", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


conform = None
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


if __name__ == "__main__":
    conform = load(sys.argv.pop(1))
    unittest.main()
