#!/usr/bin/env python3
"""The sandbox shell takes hostile state calmly: its snapshot of the properties reads regular
files only and never blocks (a FIFO, a directory or a device planted among the property files is
skipped), and what it prints holds no control character for the terminal to act on.

Usage: shell_snapshot_test.py SHELL (tools/sandbox.d/shell)."""

import contextlib
import importlib.machinery
import io
import importlib.util
import os
import resource
import signal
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
            for key, value in (("ro.build.type", "userdebug"), ("vendor.net.rndis.client", ""),
                               ("x.large", "7" * 10000)):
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
        self.assertEqual(lines, ["ro.build.type=userdebug", "vendor.net.rndis.client=",
                                 "x.large=" + "7" * shell.PROPERTY_BYTES])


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


if __name__ == "__main__":
    if not SHELL:
        sys.exit("usage: shell_snapshot_test.py SHELL")
    unittest.main(verbosity=1)
