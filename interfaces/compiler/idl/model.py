"""What a definition declares: a package of interfaces and byte-backed enumerations.

Types are kept as their definition spelling ("int", "@nullable byte[]", "IStreamCallback"); the
compiler resolves each to a kind before anything is generated."""

from dataclasses import dataclass

# The value kinds the library carries, by their spelling in a definition.
BUILTIN_TYPES = ("boolean", "byte", "int", "String", "byte[]", "@nullable byte[]", "FileDescriptor")
VOID = "void"


@dataclass
class Parameter:
    type: str
    name: str
    location: object


@dataclass
class Method:
    name: str
    result: str  # "void" for none
    parameters: list
    oneway: bool
    doc: list
    location: object
    result_location: object = None


@dataclass
class Interface:
    name: str
    methods: list
    doc: list
    location: object


@dataclass
class Enumerator:
    name: str
    value: int
    doc: list
    location: object


@dataclass
class Enumeration:
    name: str
    backing: str
    enumerators: list
    doc: list
    location: object


@dataclass
class Definition:
    """One definition file: its package and its one declaration."""

    path: str
    package: str
    declaration: object


@dataclass
class Package:
    name: str
    definitions: list  # in the order given, one declaration each

    def declarations(self):
        return [d.declaration for d in self.definitions]

    def find(self, name):
        for d in self.definitions:
            if d.declaration.name == name:
                return d.declaration
        return None
