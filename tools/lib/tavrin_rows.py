"""The command lines that try every grammar row, and the daemon's command reference.

tools/stock-table runs ROWS in stock sandboxes for docs/ANDROID.md's table; tools/conform runs
them on a device and on a reference sandbox. Listing reads `tavrin-explain --list`, which names
each row's words, so that a tool knows which words of a line are interfaces or route tables.
"""

import re
import subprocess

# Every grammar row with realistic words, in the order they run; a row's runs depend on the rows
# before it (a clear after its set). wwan0 is added for the rows that name it.
ROWS = [
    "tavrin firewall set_udp_forwarding rndis0 ccmni1 192.168.42.129",
    "tavrin firewall get_usb_client rndis0",
    "tavrin firewall clear_udp_forwarding rndis0 ccmni1",
    "tavrin firewall set_nsiot_firewall",
    "tavrin firewall clear_nsiot_firewall",
    "tavrin firewall set_volte_nsiot_firewall ccmni1",
    "tavrin firewall clear_volte_nsiot_firewall ccmni1",
    "tavrin firewall set_plmn_iface_rule ccmni 5 allow",
    "tavrin firewall set_plmn_iface_rule ccmni 5 deny",
    "tavrin firewall set_uid_fw_rule 10010 mobile allow",
    "tavrin firewall set_uid_fw_rule 10010 mobile deny",
    "tavrin firewall set_interface_for_chain_rule ccmni1 dozable allow",
    "tavrin firewall set_interface_for_chain_rule ccmni1 dozable deny",
    "tavrin firewall set_interface_for_chain_rule wwan0 powersave allow",
    "tavrin firewall set_interface_for_chain_rule wwan0 powersave deny",
    "tavrin firewall set_interface_for_chain_rule wlan0 dozable allow",
    "tavrin firewall set_interface_for_chain_rule wlan0 dozable deny",
    "tavrin firewall set_nfqueue_fw_rule 10010 add",
    "tavrin firewall set_nfqueue_fw_rule 10010 remove",
    "tavrin firewall clear_fw_chain oem_cta_all",
    "tavrin firewall clear_fw_chain fw_INPUT",
    "tavrin firewall clear_fw_chain fw_OUTPUT",
    "tavrin firewall priority_set_uid 10010",
    "tavrin firewall priority_clear_uid 10010",
    "tavrin firewall priority_set_uid 10011",
    "tavrin firewall priority_clear_uid_all",
    "tavrin firewall priority_set_uid.2 10010",
    "tavrin firewall priority_clear_uid.2 10010",
    "tavrin firewall priority_set_uid.3 10010",
    "tavrin firewall priority_clear_uid_all.3",
    "tavrin firewall priority_set_toup 10.0.0.1 1000 10.0.0.2 2000 tcp",
    "tavrin firewall priority_clear_toup 10.0.0.1 1000 10.0.0.2 2000 tcp",
    "tavrin firewall priority_set_toup none none none 443 udp",
    "tavrin firewall priority_clear_toup_all",
    "tavrin firewall priority_set_toup.4 10.0.0.1 1000 10.0.0.2 2000 tcp",
    "tavrin firewall priority_clear_toup.4 10.0.0.1 1000 10.0.0.2 2000 tcp",
    "tavrin firewall priority_set_toup.1 fd00::1 none fd00::2 none none",
    "tavrin firewall priority_clear_toup_all.1",
    "tavrin throttle set wlan0 1000 500",
    "tavrin throttle set wlan0 -1 -1",
    "tavrin throttle set wwan0 -1 2000",
    "tavrin throttle set wwan0 -1 -1",
    "tavrin throttle set modem 1000 600",
    "tavrin throttle set modem -1 -1",
    "tavrin throttle cat wlan0 rx",
    "tavrin throttle cat modem tx",
    "tavrin network forward enable wlan0 ccmni1 10.1.0.0/16 100 2",
    "tavrin network forward disable wlan0 ccmni1 10.1.0.0/16 100 2",
    "tavrin network forward enable wlan0 ccmni1 fd00:1::/64 100 10",
    "tavrin network forward disable wlan0 ccmni1 fd00:1::/64 100 10",
]

# What ROWS expect of the device beyond a fresh sandbox: ccmni1 up (the modem throttle and the
# forwarding rows act on an interface that is up) and an interface wwan0.
ROWS_UP = ("ccmni1",)
ROWS_ADDED = ("wwan0",)


class Listing:
    """The rows of `tavrin-explain --list`: command, subcommand, word counts, usage, what it
    changes, and the words after the subcommand ("<interface> <rx_kbit> <tx_kbit>")."""

    FIELDS = ("command", "sub", "counts", "usage", "changes", "arguments")

    def __init__(self, explain):
        listed = subprocess.run([explain, "--list"], capture_output=True, text=True,
                                check=False)
        if listed.returncode != 0:
            raise RuntimeError("%s --list failed: %s" % (explain, listed.stderr.strip()))
        self.rows = [dict(zip(self.FIELDS, entry.split("\t")))
                     for entry in listed.stdout.splitlines() if entry.count("\t") == 5]

    @staticmethod
    def names(row, words):
        """Whether |words| (from "tavrin" on) is a line of |row|: its command word, and its
        subcommand, a booster form ("priority_set_uid.N") followed by the group's digit."""
        if len(words) < 3 or words[1] != row["command"]:
            return False
        if row["sub"].endswith(".N"):
            return re.fullmatch(re.escape(row["sub"][:-1]) + r"\d", words[2]) is not None
        return words[2] == row["sub"]

    def row_of(self, words):
        return next((row for row in self.rows if self.names(row, words)), None)

    def arguments(self, words):
        """{argument name: word} for the words after the subcommand, e.g. {"<table>": "100"}."""
        row = self.row_of(words)
        if row is None:
            return {}
        return dict(zip(row["arguments"].split(), words[3:]))

    def missing(self, lines):
        """ "command subcommand" of each row that none of |lines| names."""
        split = [line.split() for line in lines]
        return ["%s %s" % (row["command"], row["sub"]) for row in self.rows
                if not any(self.names(row, words) for words in split)]
