"""The check compares the definitions with every frozen version: what would break a released
peer is refused, naming the file, the line and what changed; appending is allowed."""

import hashlib
import os
import re
import unittest

from idlc_support import DEFINITIONS, FROZEN, ScratchTest, idlc

MANAGER = "IDebugManager.idl"
CALLBACK = "IStreamCallback.idl"
STATUS = "Status.idl"

# name, file, old text, new text, the text of the reported line (in the edited file), phrase.
REFUSED = [
    ("method removed", MANAGER, "  boolean clearCombinedOverrides(int userId);\n", "",
     "interface IDebugManager", "'clearCombinedOverrides' (code 9) of 'IDebugManager' removed"),
    ("method renamed", MANAGER, "boolean clearOverrides()", "boolean resetOverrides()",
     "boolean resetOverrides()", "'clearOverrides' (code 3) renamed to 'resetOverrides'"),
    ("methods reordered", MANAGER,
     "  @nullable byte[] getOverrides();\n  boolean clearOverrides();\n",
     "  boolean clearOverrides();\n  @nullable byte[] getOverrides();\n",
     "boolean clearOverrides()", "'clearOverrides' moved to code 2, which was 'getOverrides'"),
    ("method inserted before others", MANAGER, "  boolean clearOverrides();\n",
     "  int countOverrides();\n  boolean clearOverrides();\n", "int countOverrides()",
     "'countOverrides' inserted before 'clearOverrides' (code 3)"),
    ("arguments changed", MANAGER, "boolean setUserOverrides(int userId, byte[] overrides)",
     "boolean setUserOverrides(byte[] overrides, int userId)", "boolean setUserOverrides",
     "changed its arguments from (int, byte[]) to (byte[], int)"),
    ("argument added", MANAGER, "boolean clearUserOverrides(int userId)",
     "boolean clearUserOverrides(int userId, boolean all)", "boolean clearUserOverrides",
     "changed its arguments from (int) to (int, boolean)"),
    ("result changed", MANAGER, "@nullable byte[] getOverrides()", "byte[] getOverrides()",
     "byte[] getOverrides()", "changed its result from '@nullable byte[]' to 'byte[]'"),
    ("one-way mark dropped", CALLBACK, "oneway void onComplete();", "void onComplete();",
     "void onComplete();", "was oneway, now two-way"),
    ("one-way mark added", CALLBACK, "void onData(FileDescriptor fd);",
     "oneway void onData(FileDescriptor fd);", "oneway void onData",
     "was two-way, now oneway"),
    ("enumerator value changed", STATUS, "kTimeout = 2,", "kTimeout = 7,", "kTimeout = 7",
     "enumerator 'kTimeout' changed from 2 to 7"),
    ("enumerator removed", STATUS, "  kError = 3,\n", "", "enum Status",
     "enumerator 'kError' (= 3) of 'Status' removed"),
]

# name, file, old text, new text: changes a released peer never notices.
ALLOWED = [
    ("method appended", MANAGER, "  boolean clearCombinedOverrides(int userId);\n",
     "  boolean clearCombinedOverrides(int userId);\n  int countOverrides(int userId);\n"),
    ("enumerator appended", STATUS, "  kError = 3,\n", "  kError = 3,\n  kLost = 4,\n"),
    ("argument renamed", MANAGER, "boolean clearUserOverrides(int userId)",
     "boolean clearUserOverrides(int user)"),
    ("documentation changed", MANAGER, "interface IDebugManager {",
     "/// More words.\ninterface IDebugManager {"),
]


class CompatibilityTest(ScratchTest):
    def check(self):
        return idlc("check", "--frozen", self.frozen, *self.all_definitions())

    def test_the_current_definitions_keep_every_frozen_version(self):
        run = idlc("check", "--frozen", FROZEN,
                   *[os.path.join(DEFINITIONS, n) for n in sorted(os.listdir(DEFINITIONS))])
        self.assertEqual(run.code, 0, run.stderr)

    def test_each_breaking_change_is_refused_with_where_and_what(self):
        for name, file, old, new, reported, phrase in REFUSED:
            with self.subTest(name):
                self.setUp()
                self.edit(file, old, new)
                run = self.check()
                self.assertEqual(run.code, 1, run.stderr)
                self.assertEqual(len(run.diagnostics), 1, run.stderr)
                diagnostic = run.diagnostics[0]
                self.assertEqual(diagnostic["path"], self.path(file))
                self.assertEqual(int(diagnostic["line"]), self.line_of(file, reported))
                self.assertIn(phrase, diagnostic["message"])
                # ... and which frozen version it breaks, pointing into its record.
                self.assertRegex(diagnostic["message"], r"since version 4 \(.*4\.api:\d+\)")

    def test_changes_a_released_peer_never_notices_are_allowed(self):
        for name, file, old, new in ALLOWED:
            with self.subTest(name):
                self.setUp()
                self.edit(file, old, new)
                run = self.check()
                self.assertEqual(run.code, 0, run.stderr)

    def test_a_changed_package_changes_every_descriptor(self):
        for name in os.listdir(self.definitions):
            self.edit(name, "package com.orvane.face.debug;", "package com.orvane.face.trace;")
        run = self.check()
        self.assertEqual(run.code, 1)
        messages = [d["message"] for d in run.diagnostics]
        self.assertTrue(any("descriptor of 'IDebugHost' changed from 'com.orvane.face.debug."
                            "IDebugHost' to 'com.orvane.face.trace.IDebugHost'" in m
                            for m in messages), run.stderr)
        self.assertEqual(len([m for m in messages if "descriptor of" in m]), 3, run.stderr)

    def test_a_removed_interface_is_named_in_the_frozen_record(self):
        os.remove(self.path("IDebugHost.idl"))
        run = self.check()
        self.assertEqual(run.code, 1)
        self.assertEqual(run.diagnostics[0]["path"], os.path.join(self.frozen, "4.api"))
        self.assertIn("interface 'com.orvane.face.debug.IDebugHost' removed",
                      run.diagnostics[0]["message"])


class FreezeTest(ScratchTest):
    def append_method(self):
        self.edit(MANAGER, "  boolean clearCombinedOverrides(int userId);\n",
                  "  boolean clearCombinedOverrides(int userId);\n  int countOverrides();\n")

    def generated_header(self, out):
        path = os.path.join(out, "aidl", "com", "orvane", "face", "debug", "IDebugManager.h")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        version = int(re.search(r"static constexpr int32_t version = (\d+);", text).group(1))
        hash_ = re.search(r'static inline const std::string hash = "([0-9a-f]+)";', text).group(1)
        return version, hash_

    def generate(self):
        out = os.path.join(self.dir, "out")
        run = idlc("generate", "--out", out, "--frozen", self.frozen, *self.all_definitions())
        self.assertEqual(run.code, 0, run.stderr)
        return self.generated_header(out)

    def test_unchanged_definitions_answer_the_frozen_version_and_hash(self):
        self.assertEqual(self.generate(), (4, "425eecd8a9126caa38cb8a38c0fae9449d601706"))

    def test_a_new_version_is_the_next_number_with_the_hash_of_its_text(self):
        self.append_method()
        api = idlc("api", *self.all_definitions())
        text = "".join(line + "\n" for line in api.stdout.splitlines() if not line.startswith("#"))
        self.assertIn("  10 int countOverrides()\n", text)
        expected = hashlib.sha1(text.encode("utf-8")).hexdigest()
        self.assertEqual(self.generate(), (5, expected))

        run = idlc("freeze", "--frozen", self.frozen, *self.all_definitions())
        self.assertEqual(run.code, 0, run.stderr)
        with open(os.path.join(self.frozen, "5.api"), encoding="utf-8") as f:
            record = f.read()
        self.assertIn(f"version 5\nhash {expected}\nhash-origin sha1\n", record)
        self.assertTrue(record.endswith(text))
        # Frozen, the same definitions still answer 5 and the same hash, and checking now
        # holds them to both versions.
        self.assertEqual(self.generate(), (5, expected))
        self.edit(MANAGER, "  int countOverrides();\n", "")
        run = idlc("check", "--frozen", self.frozen, *self.all_definitions())
        self.assertEqual(run.code, 1)
        self.assertIn("'countOverrides' (code 10) of 'IDebugManager' removed since version 5",
                      run.stderr)

    def test_freezing_unchanged_definitions_is_refused(self):
        run = idlc("freeze", "--frozen", self.frozen, *self.all_definitions())
        self.assertEqual(run.code, 1)
        self.assertIn("nothing changed since version 4", run.stderr)
        self.assertEqual(sorted(os.listdir(self.frozen)), ["4.api"])

    def test_freezing_a_breaking_change_is_refused(self):
        self.edit(STATUS, "kOk = 0,", "kOk = 9,")
        run = idlc("freeze", "--frozen", self.frozen, *self.all_definitions())
        self.assertEqual(run.code, 1)
        self.assertEqual(sorted(os.listdir(self.frozen)), ["4.api"])

    def test_a_record_edited_after_freezing_is_refused(self):
        self.append_method()
        self.assertEqual(idlc("freeze", "--frozen", self.frozen, *self.all_definitions()).code, 0)
        path = os.path.join(self.frozen, "5.api")
        with open(path, encoding="utf-8") as f:
            record = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(record.replace("  10 int countOverrides()", "  10 boolean countOverrides()"))
        self.edit(MANAGER, "int countOverrides()", "boolean countOverrides()")
        run = idlc("check", "--frozen", self.frozen, *self.all_definitions())
        self.assertEqual(run.code, 1)
        self.assertIn("was edited after it was frozen", run.stderr)


if __name__ == "__main__":
    unittest.main()
