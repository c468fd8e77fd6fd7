#!/usr/bin/env python3
"""tools/sepolicy-check's handling of what it is given, on small fixture trees whose tool build
fails at once: nothing of the caller's is removed or changed, bad inputs are usage errors (exit
2) before anything is made, and a tree copied without its symbolic links is named as such.

    sepolicy_check_test.py TOOLS_SEPOLICY_CHECK
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def fixture(root):
    """A system/sepolicy and an external/selinux holding what the tool reads before it builds;
    libsepol's make fails."""
    sepolicy = os.path.join(root, "sepolicy")
    selinux = os.path.join(root, "selinux")
    write(os.path.join(sepolicy, "build/soong/policy.go"),
          'var policyConfOrder = []string{\n\t"security_classes",\n\t"attributes|*.te",\n}\n')
    write(os.path.join(sepolicy, "build/soong/selinux_contexts.go"),
          'allowedPropertyPrefixes := []string{\n\t"vendor.",\n}\n'
          'allowedContextPrefixes := []string{\n\t"vendor_",\n}\n')
    for name in ("build/build_sepolicy.py", "tests/check_prop_prefix.py", "tools/version_policy.c",
                 "private/security_classes", "public/attributes", "vendor/file_contexts",
                 "reqd_mask/attributes"):
        write(os.path.join(sepolicy, name), "# fixture\n")
    os.makedirs(os.path.join(sepolicy, "prebuilts/api/33.0"))
    write(os.path.join(selinux, "libsepol/src/Makefile"), "libsepol.a:\n\tfalse\n")
    for name in ("libsepol/include/sepol/policydb.h", "libsepol/cil/include/cil/cil.h",
                 "checkpolicy/Makefile", "secilc/secilc.c"):
        write(os.path.join(selinux, name), "/* fixture */\n")
    return sepolicy, selinux


def listing(root):
    """Every path under |root| with its contents (links as their targets)."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            if os.path.islink(path):
                found[path] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[path] = f.read()
            else:
                found[path] = "dir"
    return found


def run(*args, env=None):
    done = subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                          env=env, check=False, timeout=120)
    return done.returncode, done.stdout, done.stderr


class SepolicyCheckInputTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.sepolicy, self.selinux = fixture(self.root)

    def tearDown(self):
        self.tmp.cleanup()

    def test_tools_dir_keeps_what_it_held(self):
        tools = os.path.join(self.root, "tools")
        write(os.path.join(tools, "src/mine.txt"), "the caller's\n")
        write(os.path.join(tools, "bin/other"), "the caller's too\n")
        before = listing(tools)
        status, out, err = run("--sepolicy", self.sepolicy, "--selinux", self.selinux,
                               "--tools", tools)
        self.assertEqual(status, 2, out + err)
        self.assertIn("FAIL tools: make exited with 2", out)
        self.assertEqual(listing(tools), before)

    def test_bad_inputs_are_usage_errors_and_change_nothing(self):
        made = os.path.join(self.root, "made")
        plain = os.path.join(self.root, "plain-file")
        write(plain, "x")
        broken = os.path.join(self.root, "broken")
        shutil.copytree(self.selinux, broken)
        shutil.rmtree(os.path.join(broken, "checkpolicy"))
        cases = [
            (["--sepolicy", self.sepolicy, "--selinux", broken, "--tools", made],
             "--selinux %s: no checkpolicy there" % broken),
            (["--sepolicy", self.root, "--selinux", self.selinux, "--tools", made],
             "no build/soong/policy.go there"),
            (["--sepolicy", self.sepolicy, "--tools", made], "--selinux DIR (or --release R)"),
            (["--release", "12", "--tools", made], "--release is one of 13, 14, 15, not '12'"),
            (["--release", "13", "--sepolicy", self.sepolicy, "--tools", made],
             "--release takes its own trees"),
            (["--release", "14", "--tools", made], "--release 14: no android-14.* tree"),
            (["--sepolicy", self.sepolicy, "--selinux", self.selinux, "--tools", plain],
             "--tools %s: not a directory" % plain),
            (["--sepolicy", self.sepolicy, "--selinux", self.selinux, "--policy", made],
             "--policy %s: no directory" % made),
            (["--sepolicy", self.sepolicy, "--selinux", self.selinux, "--version", "x1"],
             "--version is a version"),
        ]
        env = dict(os.environ, TAVRIN_SEPOLICY_KIT=os.path.join(self.root, "no-kit"))
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run(*args, env=env)
                self.assertEqual(status, 2, out + err)
                self.assertIn(message, err)
                self.assertIn("(tools/sepolicy-check --help)", err)
                self.assertEqual(out, "")
                self.assertFalse(os.path.exists(made))

    def test_tree_copied_without_its_links(self):
        link = os.path.join(self.sepolicy, "reqd_mask/security_classes")
        write(link, "../private/security_classes\n")
        before = listing(self.root)
        status, out, err = run("--sepolicy", self.sepolicy, "--selinux", self.selinux)
        self.assertEqual(status, 2, out + err)
        self.assertIn("note: 1 file(s) of %s stand for symbolic links (the tree was copied "
                      "without them); checking a copy with the links restored" % self.sepolicy,
                      out)
        self.assertIn("FAIL tools: make exited with 2", out)
        self.assertEqual(listing(self.root), before)

        write(link, "../private/no_such_file\n")
        status, out, err = run("--sepolicy", self.sepolicy, "--selinux", self.selinux)
        self.assertEqual(status, 2, out + err)
        self.assertIn('%s holds only "../private/no_such_file", a symbolic link\'s target, '
                      "which is not in the tree: copy the tree with its links" % link, err)
        self.assertNotIn("FAIL tools", out)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
