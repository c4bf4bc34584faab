#!/usr/bin/env python3
"""The interface compiler of com.orvane.face.debug (Python 3, standard library only).

  idlc.py generate --out DIR --frozen DIR DEFINITION...   writes the headers and sources
  idlc.py check --frozen DIR DEFINITION...                the definitions against every frozen
                                                          version
  idlc.py freeze --frozen DIR DEFINITION...               freezes the definitions as the next
                                                          version
  idlc.py api DEFINITION...                               prints the canonical text and its hash

Errors go to standard error as `file:line:column: error: message`; the exit code is then 1."""

import argparse
import os
import sys

# Nothing written into the source tree, however the compiler is started.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from idl import api_text, compat, cpp_header, cpp_source  # noqa: E402
from idl.cpp_types import CppTypes  # noqa: E402
from idl.errors import DefinitionError  # noqa: E402
from idl.model import Interface  # noqa: E402
from idl.parser import parse  # noqa: E402
from idl.resolve import resolve  # noqa: E402


def load(paths):
    definitions = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            definitions.append(parse(path, f.read()))
    return resolve(definitions)


def write_if_changed(path, text):
    """Leaves an unchanged file alone, so that the build recompiles only what changed."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def generate(args):
    package = load(args.definitions)
    version, hash_, frozen = api_text.version_and_hash(package, api_text.read_records(args.frozen))
    if not frozen:
        # Said at every build that regenerates, so that nobody releases it unfrozen by accident.
        print(f"idlc: the definitions are not a frozen version: generating version {version} "
              f"(hash {hash_}); freeze it before it is released")
    types = CppTypes(package)
    for definition in package.definitions:
        header = cpp_header.header(package, definition, types, version, hash_)
        path = os.path.join(args.out, cpp_header.include_path(package, definition.declaration.name))
        write_if_changed(path, header)
        if isinstance(definition.declaration, Interface):
            write_if_changed(os.path.join(args.out, definition.declaration.name + ".cpp"),
                             cpp_source.source(package, definition, types))
    return 0


def check(args):
    package = load(args.definitions)
    records = api_text.read_records(args.frozen)
    if not records:
        print(f"idlc: no frozen version in {args.frozen}", file=sys.stderr)
        return 1
    refusals = []
    for record in records:
        refusals += compat.check(package, record)
    for refusal in refusals:
        print(refusal, file=sys.stderr)
    if refusals:
        return 1
    versions = ", ".join(str(r.version) for r in records)
    print(f"idlc: {package.name} keeps the API of version(s) {versions}")
    return 0


def freeze(args):
    package = load(args.definitions)
    records = api_text.read_records(args.frozen)
    refusals = [r for record in records for r in compat.check(package, record)]
    for refusal in refusals:
        print(refusal, file=sys.stderr)
    if refusals:
        return 1
    text = api_text.canonical_text(package)
    if records and records[-1].text == text:
        print(f"idlc: nothing changed since version {records[-1].version}", file=sys.stderr)
        return 1
    version = records[-1].version + 1 if records else 1
    path = api_text.write_record(args.frozen, version, text)
    print(f"idlc: froze version {version} as {path} (hash {api_text.text_hash(text)})")
    return 0


def api(args):
    text = api_text.canonical_text(load(args.definitions))
    sys.stdout.write(text)
    print(f"# sha1 {api_text.text_hash(text)}")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="idlc.py", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name, function in (("generate", generate), ("check", check), ("freeze", freeze),
                           ("api", api)):
        command = commands.add_parser(name)
        command.set_defaults(run=function)
        if name == "generate":
            command.add_argument("--out", required=True, help="the folder to write into")
        if name != "api":
            command.add_argument("--frozen", required=True, help="the folder of frozen versions")
        command.add_argument("definitions", nargs="+", metavar="DEFINITION")
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except DefinitionError as error:
        print(error, file=sys.stderr)
        return 1
    except OSError as error:
        print(f"idlc: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
