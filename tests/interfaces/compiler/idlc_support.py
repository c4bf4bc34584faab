"""Shared by the compiler's tests: runs idlc.py on definitions written into a scratch folder."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
IDLC = os.path.join(ROOT, "interfaces", "compiler", "idlc.py")
DEFINITIONS = os.path.join(ROOT, "interfaces", "definitions")
FROZEN = os.path.join(ROOT, "interfaces", "frozen")

# file:line:column: error: message
DIAGNOSTIC = re.compile(
    r"^(?P<path>[^:\n]+):(?P<line>\d+):(?P<column>\d+): error: (?P<message>.+)$", re.MULTILINE)


class Run:
    def __init__(self, completed):
        self.code = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.diagnostics = [m.groupdict() for m in DIAGNOSTIC.finditer(completed.stderr)]


def idlc(*args):
    return Run(subprocess.run([sys.executable, "-B", IDLC, *args], capture_output=True, text=True,
                              timeout=60))


class ScratchTest(unittest.TestCase):
    """Each test gets a scratch folder with a copy of the real definitions and frozen versions."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="idlc-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.definitions = os.path.join(self.dir, "definitions")
        self.frozen = os.path.join(self.dir, "frozen")
        shutil.copytree(DEFINITIONS, self.definitions)
        shutil.copytree(FROZEN, self.frozen)

    def path(self, name):
        return os.path.join(self.definitions, name)

    def read(self, name):
        with open(self.path(name), encoding="utf-8") as f:
            return f.read()

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)

    def edit(self, name, old, new):
        text = self.read(name)
        self.assertIn(old, text, f"fixture: {old!r} not in {name}")
        self.write(name, text.replace(old, new, 1))

    def line_of(self, name, fragment):
        text = self.read(name)
        self.assertIn(fragment, text)
        return text[:text.index(fragment)].count("\n") + 1

    def all_definitions(self):
        return sorted(os.path.join(self.definitions, n) for n in os.listdir(self.definitions)
                      if n.endswith(".idl"))
