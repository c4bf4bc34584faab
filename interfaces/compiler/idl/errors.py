"""Errors that name where they are: a definition's file, line and column."""


class Location:
    def __init__(self, path, line, column):
        self.path = path
        self.line = line
        self.column = column

    def __str__(self):
        return f"{self.path}:{self.line}:{self.column}"


class DefinitionError(Exception):
    """A definition the compiler refuses; printed as `file:line:column: error: message`."""

    def __init__(self, location, message):
        super().__init__(f"{location}: error: {message}")
        self.location = location
        self.message = message
