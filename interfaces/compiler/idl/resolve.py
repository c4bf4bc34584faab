"""Checks a package's definitions as a whole: names, types, and what the library can carry."""

import os

from .errors import DefinitionError
from .model import BUILTIN_TYPES, VOID, Enumeration, Interface, Package

# Names the generated code uses itself, next to the parameters.
RESERVED_PARAMETERS = {
    "result", "in", "out", "impl", "binder", "code", "p", "d", "i", "rc", "returned"}
META_METHODS = {"getInterfaceVersion", "getInterfaceHash"}
# Names the generated C++ could not use.
CPP_KEYWORDS = set("""
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
    char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
    co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
    extern false float for friend goto if inline int long mutable namespace new noexcept not
    not_eq nullptr operator or or_eq private protected public register reinterpret_cast requires
    return short signed sizeof static static_assert static_cast struct switch template this
    thread_local throw true try typedef typeid typename union unsigned using virtual void volatile
    wchar_t while xor xor_eq""".split())


def _check_name(name, location, what):
    if name in CPP_KEYWORDS:
        raise DefinitionError(location, f"{what} '{name}' is a C++ keyword")


def kind_of(type_, package):
    """The value kind of a type spelling: a builtin's own spelling, "interface" or "enum"."""
    if type_ in BUILTIN_TYPES or type_ == VOID:
        return type_
    declaration = package.find(type_)
    if isinstance(declaration, Interface):
        return "interface"
    if isinstance(declaration, Enumeration):
        return "enum"
    return None


def _check_type(type_, location, package, as_result):
    if kind_of(type_, package) is not None:
        if type_ == "FileDescriptor" and as_result:
            raise DefinitionError(location, "a FileDescriptor is lent as an argument; it cannot "
                                  "be a result")
        return
    if type_.startswith("@nullable "):
        raise DefinitionError(location, f"@nullable applies to byte[] only, not to "
                              f"'{type_[len('@nullable '):]}'")
    if type_.endswith("[]"):
        raise DefinitionError(location, f"unknown type '{type_}': the only array is byte[]")
    raise DefinitionError(location, f"unknown type '{type_}'")


def _check_interface(interface, package):
    if not interface.name.startswith("I") or len(interface.name) < 2:
        raise DefinitionError(interface.location,
                              f"interface '{interface.name}': names start with 'I' (IName)")
    if not interface.methods:
        raise DefinitionError(interface.location, f"interface '{interface.name}' has no methods")
    seen = {}
    for method in interface.methods:
        _check_name(method.name, method.location, "method name")
        if method.name in META_METHODS:
            raise DefinitionError(method.location,
                                  f"'{method.name}' is answered by every interface itself")
        constant = method.name[0].upper() + method.name[1:]
        if constant in seen:
            first = seen[constant]
            raise DefinitionError(method.location, f"duplicate method '{method.name}' (first "
                                  f"declared at line {first.location.line})")
        seen[constant] = method
        if method.oneway and method.result != VOID:
            raise DefinitionError(method.result_location, f"oneway method '{method.name}' "
                                  f"cannot return a result ('{method.result}'); make it void")
        if method.result != VOID:
            _check_type(method.result, method.result_location, package, as_result=True)
        names = set()
        for parameter in method.parameters:
            _check_type(parameter.type, parameter.location, package, as_result=False)
            _check_name(parameter.name, parameter.location, "parameter name")
            if parameter.name in RESERVED_PARAMETERS:
                raise DefinitionError(parameter.location, f"parameter name '{parameter.name}' "
                                      "is reserved for the generated code")
            if parameter.name in names:
                raise DefinitionError(parameter.location,
                                      f"duplicate parameter '{parameter.name}'")
            names.add(parameter.name)


def _check_enumeration(enumeration):
    if not enumeration.enumerators:
        raise DefinitionError(enumeration.location,
                              f"enumeration '{enumeration.name}' has no enumerators")
    names = set()
    for enumerator in enumeration.enumerators:
        _check_name(enumerator.name, enumerator.location, "enumerator name")
        if enumerator.name in names:
            raise DefinitionError(enumerator.location,
                                  f"duplicate enumerator '{enumerator.name}'")
        names.add(enumerator.name)
        if not -128 <= enumerator.value <= 127:
            raise DefinitionError(enumerator.location, f"enumerator '{enumerator.name}' = "
                                  f"{enumerator.value} does not fit a byte (-128 to 127)")


def _check_references(package):
    """Each header includes the headers of the interfaces it names, so those must not name it
    back, directly or through others."""
    interfaces = [d for d in package.declarations() if isinstance(d, Interface)]

    def named(interface):
        types = [p.type for m in interface.methods for p in m.parameters]
        types += [m.result for m in interface.methods]
        return {t for t in types if kind_of(t, package) == "interface" and t != interface.name}

    for start in interfaces:
        path, pending = [start.name], [(start.name, iter(sorted(named(start))))]
        while pending:
            name = next(pending[-1][1], None)
            if name is None:
                pending.pop()
                path.pop()
                continue
            if name == start.name:
                raise DefinitionError(start.location, "interfaces that name each other are not "
                                      f"supported: {' -> '.join(path + [name])}")
            if name not in path:
                path.append(name)
                pending.append((name, iter(sorted(named(package.find(name))))))


def resolve(definitions):
    """The package of `definitions` (parsed files), checked; raises DefinitionError."""
    first = definitions[0]
    names = {}
    for definition in definitions:
        declaration = definition.declaration
        if definition.package != first.package:
            raise DefinitionError(declaration.location, f"package '{definition.package}' differs "
                                  f"from '{first.package}' of {first.path}")
        stem = os.path.splitext(os.path.basename(definition.path))[0]
        if stem != declaration.name:
            raise DefinitionError(declaration.location, f"'{declaration.name}' must be "
                                  f"declared in a file named {declaration.name}.idl")
        if declaration.name in names:
            raise DefinitionError(declaration.location, f"'{declaration.name}' is declared "
                                  f"twice (also in {names[declaration.name]})")
        names[declaration.name] = definition.path
    package = Package(first.package, definitions)
    for declaration in package.declarations():
        if isinstance(declaration, Interface):
            _check_interface(declaration, package)
        else:
            _check_enumeration(declaration)
    _check_references(package)
    return package
