/*
 * What each subcommand takes and changes, for people: keyed by command word and subcommand as
 * the listing names them (a prefix row as "<word>.N"). The listing fails when a grammar row has
 * no entry here, an entry names no row, or its arguments disagree with the row's word counts.
 */
#pragma once

namespace android {
namespace tavrin {
namespace explain {

// Holds the table that supplies the human-readable half of --list. The rows are constant data
// built from string literals, so nothing is allocated or owned. In Explain.cpp, list() hands the
// whole array to listRows() together with service.commands(); listRows() matches the two and fills
// the rows that listText() or markdownTable() then formats for stdout. If it returns even one
// error, the errors go to stderr, no listing is printed and the exit status is 1. Running a
// command line does not consult this table, so an edit here changes the listing and not what the
// daemon does.
struct Description {
    // Half of the key: many rows share a command word ("firewall" heads most of them), so a row is
    // found only by this field and subcommand together. The rows are initialised by position and
    // all four members have the same type, so the compiler accepts two swapped strings without
    // complaint. Keep the order command, subcommand, arguments, text in each new row.
    const char* command;
    // A subcommand that exists both with and without a group number needs two rows, because the
    // two forms act on different chains. For example, "priority_set_uid 10010" is described by the
    // plain row and works in oem_priou, while "priority_set_uid.2 10010" is described by the ".N"
    // row and works in oem_priou_2. The N is part of this word and not an argument, so it adds
    // nothing to the word count. Counts start at the command word: priority_set_toup has five
    // words after the subcommand, which makes seven in all, with or without a group.
    const char* subcommand;
    // The words after the subcommand, for people: "<name>" for each word the grammar needs,
    // "<a|b>" where the word's value chooses, "[word...]" where further words are taken (and
    // ignored); the listing checks them against the grammar's word counts.
    const char* arguments;
    // Becomes the "what it changes" field of the listing. The text form prints one line per
    // subcommand with TAB-separated fields, so keep tabs and newlines out of this string. Long
    // texts are written as adjacent literals, which the compiler joins with nothing between them,
    // so each piece must carry its own blank at the break. Mind the comma before this member too:
    // without it the arguments literal and the first piece of text merge into one string, and text
    // is left a null pointer in a row that still compiles.
    const char* text;
};

// The array is inline so that several sources may include the header, and its size follows from
// the rows, so adding one needs no count. Limits and effects are plain prose: when a handler
// changes, its text must be changed by hand. Take care with the sense of the words, since in
// set_uid_fw_rule and set_plmn_iface_rule "allow" inserts a DROP and "deny" removes it. In the
// latter, mask 5 has bits 0 and 2 set, so channel ccmni gives rules for ccmni0 and ccmni2. Uid
// limits differ as well: priority_set_uid stops at 2147483647, its group form at 4294967294.
inline constexpr Description kDescriptions[] = {
        {"firewall", "set_udp_forwarding", "<internal_if> <external_if> <client_ip>",
         "Tethering: flushes filter oem_fwd and nat oem_nat_pre (IPv4), then accepts forwarding "
         "both ways between a rndis/usb interface and a cc/wwan one and DNATs what arrives on the "
         "latter to the client address. Each interface word must be a real interface name (no "
         "'+' wildcard, at most 15 characters)."},
        {"firewall", "clear_udp_forwarding", "<internal_if> <external_if>",
         "Flushes filter oem_fwd and nat oem_nat_pre (IPv4) and sets vendor.net.rndis.client to "
         "the empty value; the interface words are only logged, but must be real interface "
         "names."},
        {"firewall", "get_usb_client", "<interface>",
         "Reads /proc/net/arp and sets vendor.net.rndis.client to the first complete "
         "rndis/usb/mdbr "
         "entry (else the last such entry); no tool runs, and no entry leaves the property as it "
         "was. The interface word (only logged) must be a real interface name."},
        {"firewall", "set_nsiot_firewall", "[word...]",
         "Test-mode DNS filter in filter oem_data: only queries naming the test networks pass, "
         "ppp+ output is dropped (and cc+/wwan+ too when the VoLTE filter is open); a second set "
         "runs nothing until a clear; the flag lives in the daemon's memory only."},
        {"firewall", "clear_nsiot_firewall", "[word...]",
         "Flushes filter oem_data (both families) and links oem_priou and oem_priot into it again; "
         "runs nothing unless the NSIOT filter was opened by this daemon process (start-up "
         "rebuilds oem_data so)."},
        {"firewall", "set_volte_nsiot_firewall", "<interface>",
         "Inserts DNS accepts for xcap and bsf (both families) and an IPv4 accept for output on "
         "the interface into filter oem_data; a second set runs nothing until a clear. The "
         "interface must be a real interface name (no '+' wildcard)."},
        {"firewall", "clear_volte_nsiot_firewall", "<interface>",
         "Deletes the VoLTE accepts from filter oem_data and always answers success; runs nothing "
         "unless the VoLTE filter was opened by this daemon process (start-up rebuilds oem_data "
         "without it). The interface must be a real interface name."},
        {"firewall", "set_plmn_iface_rule", "<channel> <mask> <allow|deny>",
         "For each bit of the mask inserts (allow) or deletes (deny) a DROP of output on "
         "<channel><bit> in mangle oem_mangle_post (both families); only cc/wwan channels. The "
         "mask must be plain decimal, at most 2147483647 (bits 0 to 30)."},
        {"firewall", "set_uid_fw_rule", "<uid> <mobile|all> <allow|deny>",
         "allow INSERTS the uid's DROP rule and deny DELETES it, in filter oem_cta_mobile "
         "(mobile) or oem_cta_all (any other word), both families; an unknown rule word counts as "
         "allow. The uid must be plain decimal, at most 2147483647."},
        {"firewall", "clear_fw_chain", "<chain>",
         "Flushes the named chain of the filter table (both families); a word that is no chain "
         "name is refused."},
        {"firewall", "set_interface_for_chain_rule", "<interface> <dozable|powersave> <allow|deny>",
         "allow inserts and deny deletes RETURN rules for the interface in filter fw_INPUT and "
         "fw_OUTPUT (both families); only dozable and powersave run anything, other chains "
         "succeed doing nothing."},
        {"firewall", "priority_set_uid", "<uid>",
         "Inserts a MARK --or-mark 0x80000000 rule for the uid's traffic into filter oem_priou "
         "(both families); the first counted rule switches TCP ACK priority off. The uid must be "
         "plain decimal (no sign, name or leading zero), at most 2147483647."},
        {"firewall", "priority_set_uid.N", "<uid>",
         "Booster group N (1-4, plain decimal): the group's first set creates chain oem_priou_N "
         "and "
         "links it from oem_priou, then every set inserts the uid's mark rule (group mark) there; "
         "without a group number only a line is logged. The uid must be plain decimal (no range, "
         "name or leading zero), at most 4294967294."},
        {"firewall", "priority_clear_uid", "<uid>",
         "Deletes the uid's 0x80000000 mark rule from filter oem_priou (both families); the last "
         "counted clear switches TCP ACK priority back on. The uid as for priority_set_uid."},
        {"firewall", "priority_clear_uid.N", "<uid>",
         "Booster group N (one digit): deletes the uid's rule from oem_priou_N; the group's last "
         "rule takes the chain with it (flushed, unlinked, deleted). The uid must be plain "
         "decimal, or -1, which clears the whole group as priority_clear_uid_all.N does."},
        {"firewall", "priority_clear_uid_all", "",
         "Flushes filter oem_priou (both families) and links again every booster group chain "
         "that is still in use; the uid counter goes back to 0."},
        {"firewall", "priority_clear_uid_all.N", "",
         "Booster group N (one digit): flushes, unlinks and deletes chain oem_priou_N."},
        {"firewall", "priority_set_toup", "<src_ip> <src_port> <dst_ip> <dst_port> <protocol>",
         "Inserts a MARK --or-mark 0x80000000 rule for the five-tuple into filter oem_priot, in "
         "the family of its addresses ('none' leaves a word out, any other address must be "
         "numeric, with an optional prefix length, and a port plain decimal up to 65535, no "
         "range); the first counted rule switches TCP ACK priority off."},
        {"firewall", "priority_set_toup.N", "<src_ip> <src_port> <dst_ip> <dst_port> <protocol>",
         "Booster group N (1-4, plain decimal): the group's first set creates chain oem_priot_N "
         "and "
         "links it from oem_priot, then the five-tuple's mark rule (group mark) is inserted there. "
         "Addresses and ports as for priority_set_toup."},
        {"firewall", "priority_clear_toup", "<src_ip> <src_port> <dst_ip> <dst_port> <protocol>",
         "Deletes the five-tuple's 0x80000000 mark rule from filter oem_priot; the last counted "
         "clear switches TCP ACK priority back on. Addresses and ports as for priority_set_toup."},
        {"firewall", "priority_clear_toup.N", "<src_ip> <src_port> <dst_ip> <dst_port> <protocol>",
         "Booster group N (one digit): deletes the five-tuple's rule from oem_priot_N; the group's "
         "last rule takes the chain with it. Addresses and ports as for priority_set_toup."},
        {"firewall", "priority_clear_toup_all", "",
         "Flushes filter oem_priot (both families) and links again every booster group chain "
         "that is still in use; the tuple counter goes back to 0."},
        {"firewall", "priority_clear_toup_all.N", "",
         "Booster group N (one digit): flushes, unlinks and deletes chain oem_priot_N."},
        {"firewall", "set_nfqueue_fw_rule", "<uid> <add|delete>",
         "add appends and any other word deletes an NFQUEUE rule for the uid's traffic (queue "
         "number = uid) in filter oem_cta_all, both families. The uid must be plain decimal, at "
         "most 2147483647."},
        {"throttle", "cat", "<interface> <rx|tx>",
         "Changes nothing: the modem rates last asked for (the reply form answers them; any "
         "other interface reads 0). An interface other than modem must be a real interface name "
         "that tc takes as a name (not if<digits>, an interface index)."},
        {"throttle", "set", "<interface> <rx_kbit> <tx_kbit>",
         "Deletes the interface's root and ingress qdiscs and ifb0's root, then adds an HTB "
         "egress class at tx kbit and, unless rx is -1, brings ifb0 up and shapes IPv4 ingress "
         "there at rx kbit; tx -1 only resets, and goes on to the ingress qdisc (then ifb0's root) "
         "where the interface has no root qdisc. 'modem' shares the rates over the up ccmni0-2 and "
         "keeps them for cat. The interface as for cat; each rate -1 or plain decimal, at most "
         "2147483647."},
        {"network", "forward",
         "<enable|disable> <from_if> <to_if> <destination> <table> <family> [word...]",
         "enable (any other word disables) IPsec forwarding from one interface to another: ndc "
         "ipfwd for requester ipsec, a mark in mangle oem_mangle_pre, accepts in filter oem_fwd, "
         "oem_out and oem_input (both families) and a route to the destination in the table. "
         "The table must be a number from 1 to 4294967295 other than 253, 254 and 255 (the "
         "kernel's default, main and local tables), the family 2 (IPv4) or 10 (IPv6), the "
         "destination default or a numeric address or prefix of that family, and <to_if> no "
         "if<digits> (ip reads an interface index)."},
};

}  // namespace explain
}  // namespace tavrin
}  // namespace android
