#!/usr/bin/env python3
"""tools/conform against sandboxes as the device: with wrappers that run every tool, every row
conforms and the clears leave the device as it was; with Android 15's stock wrappers, exactly
the rows that docs/ANDROID.md's stock table gives an addition for on Android 15 differ, each with
the runs that table says a stock image refuses. Needs root (77 otherwise).

    conform_sandbox_test.py REPO DAEMON CTL EXPLAIN
"""

import concurrent.futures
import json
import os
import re
import subprocess
import sys
import unittest

REPO, DAEMON, CTL, EXPLAIN = sys.argv[1:5] if len(sys.argv) >= 5 else (None,) * 4
sys.path.insert(0, os.path.join(REPO or ".", "tools/lib"))
# pylint: disable=wrong-import-position
from tavrin_rows import ROWS, ROWS_ADDED, ROWS_UP  # noqa: E402

RELEASE = 15
TABLE_START = "<!-- stock table:"
TABLE_END = "<!-- end of the stock table -->"
# The status of a wrapper's refusal (exit 1) as the dump shows it; tc's runner reports the raw
# result.
REFUSED = re.compile(r"^(exit 1|result 256): /system/bin/(\w+)-wrapper-1\.0 (.*)$")


def sandbox(*args):
    return subprocess.run([os.path.join(REPO, "tools/sandbox"), *args], capture_output=True,
                          text=True, check=False)


def device(name, wrappers):
    """A sandbox prepared as tools/stock-table prepares its own for the rows."""
    up = sandbox("up", "--name", name, "--wrappers", wrappers, "--daemon", DAEMON, "--ctl", CTL,
                 "--up", ",".join(ROWS_UP))
    if up.returncode != 0:
        raise AssertionError("sandbox up failed: " + up.stderr)
    peer = "tavrin-%s.net" % name
    for dev in ROWS_ADDED:
        added = sandbox("exec", name, "--", "sh", "-c",
                        'ip link add "$1" type veth peer name "$1" netns "$2" && '
                        'ip -n "$2" link set "$1" up && ip link set "$1" up', "sh", dev, peer)
        if added.returncode != 0:
            raise AssertionError("adding %s failed: %s" % (dev, added.stderr))


def conform(name, *options):
    device_name, wrappers = name
    device(device_name, wrappers)
    try:
        run = subprocess.run([os.path.join(REPO, "tools/conform"), "--sandbox", device_name,
                              "--json", "--daemon", DAEMON, "--ctl", CTL, "--explain", EXPLAIN,
                              *options], capture_output=True, text=True, check=False)
    finally:
        sandbox("down", device_name)
    return run


def cell_for(cell, release):
    """A stock table cell's value for one release: "Android 13: x<br>Android 14, 15: y"."""
    parts = re.split(r"(?:^|<br>)Android ([\d, ]+): ", cell)
    if len(parts) == 1:
        return cell
    for releases, value in zip(parts[1::2], parts[2::2]):
        if str(release) in releases.split(", "):
            return value
    raise AssertionError("no value for Android %d in %r" % (release, cell))


def stock_table():
    """{line: (refused runs, answer, additions)} of docs/ANDROID.md for RELEASE."""
    with open(os.path.join(REPO, "docs/ANDROID.md"), encoding="utf-8") as f:
        text = f.read()
    table = text[text.index(TABLE_START):text.index(TABLE_END)].splitlines()[3:]
    rows = {}
    for row in table:
        line, refused, answer, additions = [cell.strip() for cell in row.strip("|").split(" | ")]
        refused = cell_for(refused, RELEASE)
        runs = [] if refused == "none" else re.findall(r"`([^`]*)`", refused)
        additions = cell_for(additions, RELEASE)
        rows[line.strip("`")] = (runs, cell_for(answer, RELEASE),
                                 "" if additions == "none" else additions)
    return rows


class ConformSandboxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pid = os.getpid()
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            opened = pool.submit(conform, ("cfo%d" % pid, "open"), "--clear")
            stock = pool.submit(conform, ("cfs%d" % pid, "stock:%d" % RELEASE), "--no-clear")
            cls.open, cls.stock = opened.result(), stock.result()

    def report(self, run, status):
        self.assertEqual(run.returncode, status, run.stderr + run.stdout[-3000:])
        report = json.loads(run.stdout)
        self.assertEqual([entry["line"] for entry in report["lines"]], ROWS)
        self.assertEqual(report["interfaces"]["made in the reference"], list(ROWS_ADDED))
        return report

    def test_open_wrappers_conform_and_the_clears_restore(self):
        report = self.report(self.open, 0)
        differ = [entry for entry in report["lines"] if not entry["conforms"]]
        self.assertEqual(differ, [])
        self.assertTrue(all(entry["device"] == "true" for entry in report["lines"]))
        # The rows clear all they set; only ifb0, which the ingress limits brought up, stays up.
        self.assertEqual(report["clear"], {"lines": [], "left": [],
                                           "links": ["link: + ifb0 up", "link: - ifb0 down"]})
        self.assertTrue(report["conforms"])

    def test_stock_wrappers_differ_where_the_table_says(self):
        report = self.report(self.stock, 1)
        table = stock_table()
        self.assertEqual(list(table), ROWS)
        expected = [line for line, (runs, _, additions) in table.items() if runs or additions]
        differ = [entry["line"] for entry in report["lines"] if not entry["conforms"]]
        self.assertEqual(differ, expected)
        for entry in report["lines"]:
            runs, answer, _ = table[entry["line"]]
            with self.subTest(entry["line"]):
                self.assertEqual(entry["device"], answer)
                self.assertEqual(entry["reference"], "true")
                refused = ["%s %s" % match.group(2, 3) for match in
                           map(REFUSED.match, entry["failed on the device only"]) if match]
                self.assertEqual(refused, runs)
        self.assertFalse(report["conforms"])


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIP: needs root (sandboxes are network namespaces)")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
