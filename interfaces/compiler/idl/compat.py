"""Checks the current definitions against a frozen version: every method of a frozen interface
keeps its code, name, one-way mark, result and argument kinds; every frozen enumerator keeps its
value; every descriptor stays. New methods go after the existing ones; new interfaces,
enumerations and enumerators may be added."""

from .api_text import descriptor_of, text_hash
from .errors import DefinitionError, Location
from .model import Enumeration, Interface





def _check_methods(record, frozen, interface, refusals):
    def refuse(location, message):
        # frozen_method: the method of the loop below that the refusal is about.
        refusals.append(DefinitionError(location, f"{message} since version {record.version} "
                                        f"({record.path}:{frozen_method.line})"))

    current_names = [m.name for m in interface.methods]
    frozen_names = [m.name for m in frozen.methods]
    for index, frozen_method in enumerate(frozen.methods):
        code = frozen_method.code
        if index >= len(interface.methods):
            if frozen_method.name in current_names:
                where = interface.methods[current_names.index(frozen_method.name)].location
                refuse(where, f"method '{frozen_method.name}' moved from code {code}: reordered")
            else:
                refuse(interface.location, f"method '{frozen_method.name}' (code {code}) of "
                       f"'{interface.name}' removed")
            return
        method = interface.methods[index]
        if method.name != frozen_method.name:
            if method.name not in frozen_names and frozen_method.name in current_names:
                refuse(method.location, f"method '{method.name}' inserted before "
                       f"'{frozen_method.name}' (code {code}); new methods go at the end")
            elif method.name in frozen_names:
                refuse(method.location, f"method '{method.name}' moved to code {code}, which "
                       f"was '{frozen_method.name}': reordered")
            else:
                refuse(method.location, f"method '{frozen_method.name}' (code {code}) renamed "
                       f"to '{method.name}'")
            return  # every later code is shifted too: one refusal says it
        arguments = [p.type for p in method.parameters]
        if method.oneway != frozen_method.oneway:
            was, now = ("oneway", "two-way") if frozen_method.oneway else ("two-way", "oneway")
            refuse(method.location, f"method '{method.name}' (code {code}) changed its one-way "
                   f"mark: was {was}, now {now}")
        if method.result != frozen_method.result:
            refuse(method.result_location, f"method '{method.name}' (code {code}) changed its "
                   f"result from '{frozen_method.result}' to '{method.result}'")
        if arguments != frozen_method.arguments:
            refuse(method.location, f"method '{method.name}' (code {code}) changed its "
                   f"arguments from ({', '.join(frozen_method.arguments)}) to "
                   f"({', '.join(arguments)})")


def _check_enumeration(record, frozen, enumeration, refusals):
    current = {e.name: e for e in enumeration.enumerators}
    for name, (value, line) in frozen.values.items():
        since = f"since version {record.version} ({record.path}:{line})"
        if name not in current:
            refusals.append(DefinitionError(enumeration.location, f"enumerator '{name}' "
                                            f"(= {value}) of '{enumeration.name}' removed {since}"))
        elif current[name].value != value:
            refusals.append(DefinitionError(current[name].location, f"enumerator '{name}' changed "
                                            f"from {value} to {current[name].value} {since}"))


def check(package, record):
    """The refusals (DefinitionErrors) of `package` against the frozen `record`; empty when
    the definitions may follow that version."""
    refusals = []
    if record.hash_origin == "sha1" and text_hash(record.text) != record.hash:
        refusals.append(DefinitionError(record.location(1), f"the record of version "
                                        f"{record.version} was edited after it was frozen (its "
                                        "hash no longer matches its text)"))
    interfaces = {descriptor_of(package, d): d for d in package.declarations()
                  if isinstance(d, Interface)}
    by_name = {d.name: d for d in interfaces.values()}
    for descriptor, frozen in record.interfaces.items():
        interface = interfaces.get(descriptor)
        if interface is None:
            short = descriptor.rsplit(".", 1)[-1]
            renamed = by_name.get(short)
            since = f"since version {record.version} ({record.path}:{frozen.line})"
            if renamed is not None:
                refusals.append(DefinitionError(renamed.location, f"descriptor of '{short}' "
                                                f"changed from '{descriptor}' to "
                                                f"'{descriptor_of(package, renamed)}' {since}"))
            else:
                first = package.definitions[0].declaration.location
                refusals.append(DefinitionError(Location(record.path, frozen.line, 1),
                                                f"interface '{descriptor}' removed from the "
                                                f"definitions (the package's first file is "
                                                f"{first.path}) {since}"))
            continue
        _check_methods(record, frozen, interface, refusals)
    enumerations = {d.name: d for d in package.declarations() if isinstance(d, Enumeration)}
    for name, frozen in record.enumerations.items():
        enumeration = enumerations.get(name)
        if enumeration is None:
            refusals.append(DefinitionError(Location(record.path, frozen.line, 1),
                                            f"enumeration '{name}' removed from the definitions "
                                            f"since version {record.version}"))
            continue
        _check_enumeration(record, frozen, enumeration, refusals)
    return refusals
