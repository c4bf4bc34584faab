"""The canonical text of a package's API, and the frozen records of released versions.

The canonical text holds what the wire depends on and nothing else: each interface by its
descriptor with its methods in code order (one-way mark, result and argument kinds, not argument
names), and each enumeration with its values. Declarations are sorted by name, so the order of
the definition files does not matter:

    package com.orvane.face.debug
    enum com.orvane.face.debug.Status : byte
      kOk = 0
    interface com.orvane.face.debug.IDebugHost
      1 oneway void registerCallback(IStreamCallback)

A frozen record is a file VERSION.api: a comment, `version N`, `hash H`, `hash-origin O` and
the canonical text. O is `sha1` when H is the SHA-1 of the canonical text (UTF-8, each line
ending in a newline), as the compiler computes it when it freezes a version; `recorded` when H
was fixed before the compiler existed and is taken as given."""

import hashlib
import os
import re
from dataclasses import dataclass, field

from .errors import DefinitionError, Location
from .model import Interface


def descriptor_of(package, interface):
    return f"{package.name}.{interface.name}"


def canonical_text(package):
    lines = [f"package {package.name}"]
    for declaration in sorted(package.declarations(), key=lambda d: d.name):
        if isinstance(declaration, Interface):
            lines.append(f"interface {descriptor_of(package, declaration)}")
            for code, method in enumerate(declaration.methods, start=1):
                oneway = "oneway " if method.oneway else ""
                arguments = ", ".join(p.type for p in method.parameters)
                lines.append(f"  {code} {oneway}{method.result} {method.name}({arguments})")
        else:
            lines.append(f"enum {package.name}.{declaration.name} : {declaration.backing}")
            for enumerator in declaration.enumerators:
                lines.append(f"  {enumerator.name} = {enumerator.value}")
    return "".join(line + "\n" for line in lines)


def text_hash(text):
    return hashlib.sha1(text.encode("utf-8")).hexdigest()


@dataclass
class FrozenMethod:
    code: int
    oneway: bool
    result: str
    name: str
    arguments: list
    line: int


@dataclass
class FrozenInterface:
    descriptor: str
    methods: list
    line: int


@dataclass
class FrozenEnumeration:
    name: str
    backing: str
    values: dict  # enumerator name -> (value, line)
    line: int


@dataclass
class FrozenRecord:
    path: str
    version: int
    hash: str
    hash_origin: str
    text: str  # the canonical text, as written
    package: str = ""
    interfaces: dict = field(default_factory=dict)    # descriptor -> FrozenInterface
    enumerations: dict = field(default_factory=dict)  # name -> FrozenEnumeration

    def location(self, line):
        return Location(self.path, line, 1)


_METHOD = re.compile(r"^  (\d+) (oneway )?(.+) ([A-Za-z_][A-Za-z0-9_]*)\((.*)\)$")
_ENUMERATOR = re.compile(r"^  ([A-Za-z_][A-Za-z0-9_]*) = (-?\d+)$")


def _bad(path, line, message):
    return DefinitionError(Location(path, line, 1), f"frozen record: {message}")


def read_record(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    header = {}
    number = 0
    while number < len(lines) and not lines[number].startswith("package "):
        line = lines[number]
        number += 1
        if line.startswith("#") or not line:
            continue
        key, _, value = line.partition(" ")
        if key not in ("version", "hash", "hash-origin") or not value:
            raise _bad(path, number, f"unexpected line '{line}'")
        header[key] = value
    for key in ("version", "hash", "hash-origin"):
        if key not in header:
            raise _bad(path, number or 1, f"no '{key}' line")
    if not header["version"].isdigit():
        raise _bad(path, 1, f"version '{header['version']}' is not a number")
    if header["hash-origin"] not in ("sha1", "recorded"):
        raise _bad(path, 1, f"hash-origin '{header['hash-origin']}' is neither sha1 nor recorded")
    body_start = number
    record = FrozenRecord(path, int(header["version"]), header["hash"], header["hash-origin"],
                          "".join(line + "\n" for line in lines[body_start:]))
    current = None
    for index in range(body_start, len(lines)):
        line, number = lines[index], index + 1
        if line.startswith("package "):
            record.package = line[len("package "):]
        elif line.startswith("interface "):
            current = FrozenInterface(line[len("interface "):], [], number)
            record.interfaces[current.descriptor] = current
        elif line.startswith("enum "):
            qualified, _, backing = line[len("enum "):].partition(" : ")
            name = qualified.rsplit(".", 1)[-1]
            current = FrozenEnumeration(name, backing, {}, number)
            record.enumerations[name] = current
        elif (match := _METHOD.match(line)) and isinstance(current, FrozenInterface):
            arguments = [a for a in match.group(5).split(", ") if a]
            current.methods.append(FrozenMethod(int(match.group(1)), bool(match.group(2)),
                                                match.group(3), match.group(4), arguments, number))
        elif (match := _ENUMERATOR.match(line)) and isinstance(current, FrozenEnumeration):
            current.values[match.group(1)] = (int(match.group(2)), number)
        else:
            raise _bad(path, number, f"unexpected line '{line}'")
    if not record.package:
        raise _bad(path, body_start + 1, "no 'package' line")
    return record


def read_records(directory):
    """Every frozen record in `directory`, oldest first."""
    records = []
    if os.path.isdir(directory):
        for name in os.listdir(directory):
            if name.endswith(".api"):
                records.append(read_record(os.path.join(directory, name)))
    records.sort(key=lambda r: r.version)
    return records


def write_record(directory, version, text):
    """Freezes `text` as `version` with its computed hash; the new record's path."""
    path = os.path.join(directory, f"{version}.api")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"# The API of version {version}, frozen: never edit it (the check compares every "
                "later version with it).\n")
        f.write(f"version {version}\nhash {text_hash(text)}\nhash-origin sha1\n")
        f.write(text)
    return path


def version_and_hash(package, records):
    """What the generated code answers: a frozen version's number and hash when the definitions
    are exactly that version's; otherwise the next number, with the hash of the text. The third
    value says whether the version is frozen."""
    text = canonical_text(package)
    for record in reversed(records):
        if record.text == text:
            return record.version, record.hash, True
    latest = records[-1].version if records else 0
    return latest + 1, text_hash(text), False
