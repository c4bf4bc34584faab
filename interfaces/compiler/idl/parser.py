"""Reads one definition file into the model.

The language, in full:

    // a comment, kept in the definition only
    /// a documentation comment, carried into the generated header
    package com.orvane.face.debug;

    /// documentation of the interface
    interface IName {
      /// documentation of the method
      [oneway] RESULT methodName(TYPE name, ...);
    }

    enum EName : byte {
      kName = 0,
      ...
    }

TYPE is boolean, byte, int, String, byte[], @nullable byte[], FileDescriptor, or the name of an
interface or enumeration of the package; RESULT is any TYPE but FileDescriptor, or void. One
declaration per file, named as the file is."""

import re

from .errors import DefinitionError, Location
from .model import Definition, Enumeration, Enumerator, Interface, Method, Parameter

_TOKEN = re.compile(
    r"(?P<space>[ \t\r]+)|(?P<newline>\n)|(?P<doc>///[^\n]*)|(?P<comment>//[^\n]*)"
    r"|(?P<name>[A-Za-z_][A-Za-z0-9_]*)|(?P<number>-?[0-9]+)|(?P<punct>[;{}(),:=\[\]@.])")

KEYWORDS = {"package", "interface", "enum", "oneway", "void"}


class Token:
    def __init__(self, kind, text, location):
        self.kind = kind
        self.text = text
        self.location = location

    def describe(self):
        return "the end of the file" if self.kind == "end" else f"'{self.text}'"


def tokenize(path, text):
    tokens = []
    line, line_start, pos = 1, 0, 0
    while pos < len(text):
        match = _TOKEN.match(text, pos)
        location = Location(path, line, pos - line_start + 1)
        if match is None:
            raise DefinitionError(location, f"unexpected character '{text[pos]}'")
        kind = match.lastgroup
        if kind == "newline":
            line, line_start = line + 1, match.end()
        elif kind == "doc":
            body = match.group()[3:]
            tokens.append(Token("doc", body[1:] if body.startswith(" ") else body, location))
        elif kind not in ("space", "comment"):
            tokens.append(Token(kind, match.group(), location))
        pos = match.end()
    tokens.append(Token("end", "", Location(path, line, pos - line_start + 1)))
    return tokens


class _Parser:
    def __init__(self, path, text):
        self.path = path
        self.tokens = tokenize(path, text)
        self.index = 0

    def peek(self):
        return self.tokens[self.index]

    def take(self):
        token = self.tokens[self.index]
        self.index += 1
        return token

    def expect(self, text, what=None):
        token = self.take()
        if token.text != text or token.kind not in ("punct", "name"):
            raise DefinitionError(token.location,
                                  f"expected {what or repr(text)}, found {token.describe()}")
        return token

    def name(self, what):
        token = self.take()
        if token.kind != "name" or token.text in KEYWORDS:
            raise DefinitionError(token.location, f"expected {what}, found {token.describe()}")
        return token

    def docs(self):
        lines = []
        while self.peek().kind == "doc":
            lines.append(self.take().text)
        return lines

    def parse(self):
        file_doc = self.docs()
        start = self.peek()
        if start.text != "package" or start.kind != "name":
            raise DefinitionError(start.location,
                                  "missing package: a definition starts with 'package NAME;'")
        self.take()
        package = self.qualified_name("a package name")
        self.expect(";")
        doc = file_doc + self.docs()
        token = self.peek()
        if token.text == "interface":
            declaration = self.interface(doc)
        elif token.text == "enum":
            declaration = self.enumeration(doc)
        else:
            raise DefinitionError(token.location,
                                  f"expected 'interface' or 'enum', found {token.describe()}")
        self.docs()
        trailing = self.peek()
        if trailing.kind != "end":
            raise DefinitionError(trailing.location,
                                  f"one declaration per file: unexpected {trailing.describe()}")
        return Definition(self.path, package, declaration)

    def qualified_name(self, what):
        parts = [self.name(what).text]
        while self.peek().text == ".":
            self.take()
            parts.append(self.name(what).text)
        return ".".join(parts)

    def interface(self, doc):
        location = self.take().location
        name = self.name("an interface name").text
        self.expect("{")
        methods = []
        while True:
            method_doc = self.docs()
            if self.peek().text == "}":
                self.take()
                break
            methods.append(self.method(method_doc))
        return Interface(name, methods, doc, location)

    def method(self, doc):
        start = self.peek()
        oneway = False
        if start.text == "oneway" and start.kind == "name":
            self.take()
            oneway = True
        result_location = self.peek().location
        result = self.type(allow_void=True)
        name = self.name("a method name")
        self.expect("(")
        parameters = []
        if self.peek().text != ")":
            while True:
                location = self.peek().location
                type_ = self.type(allow_void=False)
                parameter = self.name("a parameter name")
                parameters.append(Parameter(type_, parameter.text, location))
                if self.peek().text != ",":
                    break
                self.take()
        self.expect(")", "')' or ','")
        self.expect(";")
        return Method(name.text, result, parameters, oneway, doc, start.location, result_location)

    def type(self, allow_void):
        token = self.peek()
        nullable = False
        if token.text == "@":
            self.take()
            annotation = self.take()
            if annotation.text != "nullable":
                raise DefinitionError(annotation.location,
                                      f"unknown annotation '@{annotation.text}' (only @nullable)")
            nullable = True
        base = self.take()
        if base.kind != "name" or (base.text in KEYWORDS and base.text != "void"):
            raise DefinitionError(base.location, f"expected a type, found {base.describe()}")
        if base.text == "void" and not allow_void:
            raise DefinitionError(base.location, "a parameter cannot be void")
        spelling = base.text
        if self.peek().text == "[":
            self.take()
            self.expect("]")
            spelling += "[]"
        if nullable:
            spelling = "@nullable " + spelling
        return spelling

    def enumeration(self, doc):
        location = self.take().location
        name = self.name("an enumeration name").text
        self.expect(":")
        backing = self.take()
        if backing.text != "byte":
            raise DefinitionError(backing.location,
                                  f"an enumeration is backed by byte, not {backing.describe()}")
        self.expect("{")
        enumerators = []
        while True:
            enumerator_doc = self.docs()
            if self.peek().text == "}":
                self.take()
                break
            enumerator = self.name("an enumerator name")
            self.expect("=")
            value = self.take()
            if value.kind != "number":
                raise DefinitionError(value.location,
                                      f"expected a number, found {value.describe()}")
            enumerators.append(Enumerator(enumerator.text, int(value.text), enumerator_doc,
                                          enumerator.location))
            if self.peek().text == ",":
                self.take()
            elif self.peek().text != "}":
                raise DefinitionError(self.peek().location,
                                      f"expected ',' or '}}', found {self.peek().describe()}")
        return Enumeration(name, "byte", enumerators, doc, location)


def parse(path, text):
    return _Parser(path, text).parse()
