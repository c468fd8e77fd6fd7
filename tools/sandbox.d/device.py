"""A phone's own commands inside `tools/sandbox exec N --`, over what the sandbox stands in for:
service and dumpsys over the daemon's socket (through tavrinctl), logcat over its log, getprop
and setprop over the property files. Each answers as a device's does, for what the daemon and
its callers use; what the sandbox cannot stand in for is refused with a line that says so.

Run as: device.py COMMAND [ARGS...] (tools/sandbox.d/device-bin/COMMAND runs it)."""

import os
import re
import stat
import subprocess
import sys
import tempfile
import time

INSTANCE = "vendor.ombrel.hardware.tavrin.ITavrins/default"
DESCRIPTOR = "vendor.ombrel.hardware.tavrin.ITavrins"
# dispatchTavrinCmd, and the interface's version and hash.
DISPATCH = 1
VERSION = 0x00FFFFFF
HASH = 0x00FFFFFE
# What property_get reads of a value (PROPERTY_VALUE_MAX less its terminating zero).
PROPERTY_BYTES = 91
# The host log's lines: date, time, pid, tid, priority letter, tag (padded to 8), message.
LOG_LINE = re.compile(r"^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ ([VDIWEF]) (\S*?) *: ")
PRIORITIES = "VDIWEFS"
# How often logcat looks for more when it follows the log.
POLL_SECONDS = 0.2


def root():
    return os.environ.get("TAVRIN_HOST_ROOT") or sys.exit(
        "TAVRIN_HOST_ROOT is not set: run this inside tools/sandbox exec N --")


def fail(program, text, status=1):
    sys.stderr.write(f"{program}: {text}\n")
    return status


def parcel(words):
    """A reply parcel as a device's `service call` prints it: the 32-bit words in hex, then
    their bytes as text (a dot for any byte that is not printable); past four words, a line of
    four words for each 16 bytes, after its offset."""
    def row(chunk):
        data = b"".join(w.to_bytes(4, "little") for w in chunk)
        text = "".join(chr(b) if 0x20 <= b < 0x7f else "." for b in data)
        return " ".join(f"{w:08x}" for w in chunk), text
    if len(words) <= 4:
        hexes, text = row(words)
        return f"Result: Parcel({hexes}   '{text}')"
    lines = []
    for at in range(0, len(words), 4):
        hexes, text = row(words[at:at + 4])
        lines.append(f"  0x{4 * at:08x}: {hexes:<35} '{text}'")
    return "Result: Parcel(\n" + "\n".join(lines) + ")"


def string16_words(text):
    """A String16 as a parcel carries it: its length in UTF-16 units, the units two a word,
    a zero unit and padding."""
    units = text.encode("utf-16-le") + b"\0\0"
    units += b"\0" * (-len(units) % 4)
    return [len(text.encode("utf-16-le")) // 2] + [
        int.from_bytes(units[i:i + 4], "little") for i in range(0, len(units), 4)]


def tavrinctl(args, **kwargs):
    return subprocess.run(["tavrinctl"] + args, capture_output=True, check=False, **kwargs)


def service(args):
    usage = ("usage: service [check SERVICE | list | call SERVICE CODE [s16 STRING]]\n"
             f"  (the sandbox serves {INSTANCE}: code {DISPATCH} with one s16 is "
             f"dispatchTavrinCmd, {VERSION} the interface version, {HASH} its hash)")
    if args[:1] == ["list"]:
        print(f"Found 1 services:\n0\t{INSTANCE}: [{DESCRIPTOR}]")
        return 0
    if len(args) == 2 and args[0] == "check":
        found = "found" if args[1] == INSTANCE and running() else "not found"
        print(f"Service {args[1]}: {found}")
        return 0
    if len(args) < 3 or args[0] != "call":
        return fail("service", usage)
    name, code, values = args[1], args[2], args[3:]
    if name != INSTANCE or not running():
        print(f"service: Service {name} does not exist")
        return 0
    try:
        code = int(code, 0)
    except ValueError:
        return fail("service", f"not a transaction code: {code}\n{usage}")
    if code == DISPATCH and len(values) == 2 and values[0] == "s16":
        # The string is the command line, as one word: tavrinctl joins nothing to it.
        run = tavrinctl(["--", values[1]])
        if run.returncode in (0, 1):
            print(parcel([0, 1 if run.returncode == 0 else 0]))
            return 0
    elif code in (VERSION, HASH) and not values:
        run = tavrinctl(["--version" if code == VERSION else "--hash"], text=True)
        if run.returncode == 0:
            value = run.stdout.strip()
            print(parcel([0, int(value)] if code == VERSION else [0] + string16_words(value)))
            return 0
    else:
        return fail("service", usage)
    # The call was not answered: what the device would show of a failed transaction.
    reason = run.stderr.decode("utf-8", "replace").strip() or f"status {run.returncode}"
    print(f"Result: Error: {reason}")
    return 0


def running():
    return os.path.exists(os.path.join(root(), "dev/socket", INSTANCE))


def dumpsys(args):
    if args in (["-l"], ["-l", "--all"]):
        print(f"Currently running services:\n  {INSTANCE}")
        return 0
    if not args:
        print("-" * 80)
        print(f"DUMP OF SERVICE {INSTANCE}:")
        sys.stdout.flush()
        return subprocess.run(["tavrinctl", "--dump"], check=False).returncode
    if args[0] != INSTANCE:
        print(f"Can't find service: {args[0]}")
        return 0
    return subprocess.run(["tavrinctl", "--dump"] + args[1:], check=False).returncode


class Filter:
    """logcat's filter specs: TAG[:PRIORITY] and *:PRIORITY; -s silences every other tag."""

    def __init__(self, specs, silent):
        self.default = "S" if silent else "V"
        self.tags = {}
        for spec in specs:
            tag, _, priority = spec.partition(":")
            priority = (priority or "V").upper()
            if priority not in PRIORITIES or not tag:
                raise ValueError(f"Invalid filter expression '{spec}'")
            if tag == "*":
                self.default = priority
            else:
                self.tags[tag] = priority
        self.any = silent or bool(specs)

    def passes(self, line):
        match = LOG_LINE.match(line)
        if not match:
            # The sandbox's own notes, and a crash report: shown unless filtered.
            return not self.any
        priority, tag = match.groups()
        least = self.tags.get(tag, self.default)
        return least != "S" and PRIORITIES.index(priority) >= PRIORITIES.index(least)


def logcat(args):
    usage = ("usage: logcat [-d] [-s] [-v threadtime] [FILTERSPEC...]\n"
             "  the daemon's log in threadtime form; -d prints it and exits, otherwise logcat "
             "waits for more (Ctrl-C ends it); -s silences every tag not named; a FILTERSPEC "
             "is TAG[:V|D|I|W|E|F|S] or *:PRIORITY")
    dump, silent, specs = False, False, []
    while args:
        arg = args.pop(0)
        if arg == "-d":
            dump = True
        elif arg == "-s":
            silent = True
        elif arg == "-v" and args:
            if args.pop(0) != "threadtime":
                return fail("logcat", "the sandbox's log is in threadtime form only")
        elif arg in ("-h", "--help"):
            print(usage)
            return 0
        elif arg.startswith("-"):
            return fail("logcat", f"unknown option '{arg}'\n{usage}")
        else:
            specs.append(arg)
    try:
        shown = Filter(specs, silent)
    except ValueError as error:
        return fail("logcat", str(error))
    path = os.path.join(root(), "tavrin.log")
    try:
        log = open(path, "rb")
    except OSError as error:
        return fail("logcat", f"{path}: {error.strerror}")
    with log:
        pending = b""
        while True:
            data = log.read()
            if data:
                pending += data
                *lines, pending = pending.split(b"\n")
                out = [line for line in lines
                       if shown.passes(line.decode("utf-8", "replace"))]
                if out:
                    sys.stdout.buffer.write(b"\n".join(out) + b"\n")
                    sys.stdout.flush()
            elif dump:
                return 0
            elif not os.path.isdir(root()):
                return 0  # the sandbox was torn down
            else:
                time.sleep(POLL_SECONDS)


def read_property(directory, key):
    """The value as the daemon reads it, or None when unset: a key is a file name that does
    not begin with a dot (the writer's temporary files do); the file is opened without
    following a symbolic link and without blocking, and read only when it is a regular file (a
    link, a FIFO or a device planted there reads as unset); the value is its first
    PROPERTY_BYTES bytes, up to a zero byte."""
    if not valid_key(key):
        return None
    try:
        fd = os.open(os.path.join(directory, key),
                     os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        value = b""
        while len(value) < PROPERTY_BYTES:
            data = os.read(fd, PROPERTY_BYTES - len(value))
            if not data:
                break
            value += data
        return value.partition(b"\0")[0].decode("utf-8", "replace")
    except OSError:
        return None
    finally:
        os.close(fd)


def properties(directory):
    """(key, value) of every property set under |directory|, by key."""
    keys = sorted(os.listdir(directory)) if os.path.isdir(directory) else []
    return [(key, value) for key in keys
            if (value := read_property(directory, key)) is not None]


def valid_key(key):
    return bool(key) and not key.startswith(".") and "/" not in key and "\0" not in key


def getprop(args):
    directory = os.path.join(root(), "dev/properties")
    if not args:
        for key, value in properties(directory):
            print(f"[{key}]: [{value}]")
        return 0
    if len(args) > 2:
        return fail("getprop", "usage: getprop [KEY [DEFAULT]]")
    value = read_property(directory, args[0])
    print(value if value is not None else (args[1] if len(args) > 1 else ""))
    return 0


def setprop(args):
    if len(args) != 2:
        return fail("setprop", "usage: setprop KEY VALUE")
    key, value = args
    directory = os.path.join(root(), "dev/properties")
    path = os.path.join(directory, key)
    data = value.encode("utf-8", "surrogateescape")
    # As the property stand-in sets one: a key is a file name, a value shorter than
    # PROPERTY_VALUE_MAX; a read-only property once set, or anything but a property file
    # there, is left alone.
    refused = not valid_key(key) or len(data) > PROPERTY_BYTES or b"\0" in data
    try:
        st = os.lstat(path)
        refused = refused or not stat.S_ISREG(st.st_mode) or key.startswith("ro.")
    except FileNotFoundError:
        pass
    if refused:
        return fail("setprop", f"Failed to set property '{key}' to '{value}'.")
    os.makedirs(directory, mode=0o755, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=f".{key}.", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            os.fchmod(f.fileno(), 0o644)
        os.replace(temp, path)
    except OSError as error:
        os.unlink(temp)
        return fail("setprop", f"Failed to set property '{key}' to '{value}': {error.strerror}")
    return 0


COMMANDS = {"service": service, "dumpsys": dumpsys, "logcat": logcat, "getprop": getprop,
            "setprop": setprop}


def main(argv):
    if len(argv) < 2 or argv[1] not in COMMANDS:
        return fail("device.py", f"usage: device.py {'|'.join(COMMANDS)} [ARGS...]", 2)
    try:
        return COMMANDS[argv[1]](argv[2:])
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
