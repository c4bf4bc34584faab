"""The compiler refuses malformed definitions with file, line, column and a clear message."""

import os
import re
import unittest

from idlc_support import ScratchTest, idlc

# name, definition, the text at the reported position, a phrase the message must hold.
MALFORMED = [
    ("unknown type", "package p;\ninterface IA {\n  void f(Foo x);\n}\n", "Foo x",
     "unknown type 'Foo'"),
    ("unknown result type", "package p;\ninterface IA {\n  Bar f();\n}\n", "Bar f",
     "unknown type 'Bar'"),
    ("array of int", "package p;\ninterface IA {\n  void f(int[] x);\n}\n", "int[] x",
     "the only array is byte[]"),
    ("nullable int", "package p;\ninterface IA {\n  void f(@nullable int x);\n}\n",
     "@nullable int", "@nullable applies to byte[] only"),
    ("duplicate method", "package p;\ninterface IA {\n  void f();\n  int f(int x);\n}\n",
     "int f(int x)", "duplicate method 'f' (first declared at line 3)"),
    ("oneway with a result", "package p;\ninterface IA {\n  oneway boolean f();\n}\n",
     "boolean f", "oneway method 'f' cannot return a result"),
    ("missing package", "interface IA {\n  void f();\n}\n", "interface", "missing package"),
    ("missing semicolon", "package p;\ninterface IA {\n  void f()\n}\n", "}\n",
     "expected ';', found '}'"),
    ("missing parenthesis", "package p;\ninterface IA {\n  void f(int x;\n}\n", ";\n}",
     "expected ')' or ','"),
    ("bad character", "package p;\ninterface IA {\n  void f#();\n}\n", "#",
     "unexpected character '#'"),
    ("unclosed interface", "package p;\ninterface IA {\n  void f();\n", None,
     "found the end of the file"),
    ("two declarations", "package p;\ninterface IA {\n  void f();\n}\ninterface IB {}\n",
     "interface IB", "one declaration per file"),
    ("file descriptor result", "package p;\ninterface IA {\n  FileDescriptor f();\n}\n",
     "FileDescriptor f", "it cannot be a result"),
    ("void parameter", "package p;\ninterface IA {\n  void f(void x);\n}\n", "void x",
     "a parameter cannot be void"),
    ("reserved parameter", "package p;\ninterface IA {\n  void f(int result);\n}\n",
     "int result", "reserved for the generated code"),
    ("duplicate parameter", "package p;\ninterface IA {\n  void f(int x, byte x);\n}\n",
     "byte x", "duplicate parameter 'x'"),
    ("keyword as a name", "package p;\ninterface IA {\n  void f(int class);\n}\n", "int class",
     "parameter name 'class' is a C++ keyword"),
    ("meta method", "package p;\ninterface IA {\n  int getInterfaceVersion();\n}\n",
     "int getInterfaceVersion", "answered by every interface itself"),
    ("no methods", "package p;\ninterface IA {\n}\n", "interface", "has no methods"),
    ("name without I", "package p;\ninterface A {\n  void f();\n}\n", "interface",
     "names start with 'I'"),
    ("enumerator beyond a byte", "package p;\nenum IA : byte {\n  kBig = 128,\n}\n", "kBig",
     "does not fit a byte"),
    ("enumeration backed by int", "package p;\nenum IA : int {\n  kA = 1,\n}\n", "int",
     "backed by byte"),
    ("duplicate enumerator", "package p;\nenum IA : byte {\n  kA = 1,\n  kA = 2,\n}\n",
     "kA = 2", "duplicate enumerator 'kA'"),
]


def position(text, fragment):
    """Line and column (from 1) of `fragment` in `text`; the end of the text for None."""
    index = len(text) if fragment is None else text.index(fragment)
    line = text[:index].count("\n") + 1
    return line, index - (text.rfind("\n", 0, index) + 1) + 1


class CompilerErrorsTest(ScratchTest):
    def test_each_malformed_definition_is_refused_where_it_is_wrong(self):
        for name, text, fragment, phrase in MALFORMED:
            with self.subTest(name):
                declared = re.search(r"(?:interface|enum) (\w+)", text)
                path = os.path.join(self.dir, (declared.group(1) if declared else "IA") + ".idl")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                for command in ("generate", "check"):
                    run = idlc(command, "--out", self.dir, "--frozen", self.frozen, path) \
                        if command == "generate" else idlc(command, "--frozen", self.frozen, path)
                    self.assertEqual(run.code, 1, run.stderr)
                    self.assertEqual(len(run.diagnostics), 1, run.stderr)
                    diagnostic = run.diagnostics[0]
                    self.assertEqual(diagnostic["path"], path)
                    line, column = position(text, fragment)
                    self.assertEqual((int(diagnostic["line"]), int(diagnostic["column"])),
                                     (line, column), run.stderr)
                    self.assertIn(phrase, diagnostic["message"])
                self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".cpp")], [])

    def test_a_file_must_be_named_after_its_declaration(self):
        path = os.path.join(self.dir, "Other.idl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("package p;\ninterface IA {\n  void f();\n}\n")
        run = idlc("check", "--frozen", self.frozen, path)
        self.assertEqual(run.code, 1)
        self.assertIn("declared in a file named IA.idl", run.diagnostics[0]["message"])

    def test_interfaces_that_name_each_other_are_refused(self):
        paths = []
        for name, other in (("IA", "IB"), ("IB", "IC"), ("IC", "IA")):
            paths.append(os.path.join(self.dir, f"{name}.idl"))
            with open(paths[-1], "w", encoding="utf-8") as f:
                f.write(f"package p;\ninterface {name} {{\n  void f({other} x, {name} self);\n}}\n")
        run = idlc("check", "--frozen", self.frozen, *paths)
        self.assertEqual(run.code, 1)
        self.assertEqual(run.diagnostics[0]["path"], paths[0])
        self.assertIn("IA -> IB -> IC -> IA", run.diagnostics[0]["message"])
        # One that names only itself is fine, and its header does not include itself.
        with open(paths[0], "w", encoding="utf-8") as f:
            f.write("package p;\ninterface IA {\n  void f(IA self);\n}\n")
        out = os.path.join(self.dir, "out")
        run = idlc("generate", "--out", out, "--frozen", self.frozen, paths[0])
        self.assertEqual(run.code, 0, run.stderr)
        with open(os.path.join(out, "aidl", "p", "IA.h"), encoding="utf-8") as f:
            self.assertNotIn("#include <aidl/p/IA.h>", f.read())

    def test_definitions_of_one_build_share_one_package(self):
        self.edit("IDebugHost.idl", "package com.orvane.face.debug;", "package com.other;")
        run = idlc("check", "--frozen", self.frozen, *self.all_definitions())
        self.assertEqual(run.code, 1)
        self.assertEqual(len(run.diagnostics), 1, run.stderr)
        self.assertRegex(run.diagnostics[0]["message"],
                         r"package '.*' differs from '.*' of .*\.idl")
        self.assertIn("com.other", run.diagnostics[0]["message"])


if __name__ == "__main__":
    unittest.main()
