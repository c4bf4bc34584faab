"""Writes the source of an interface: its transaction codes and method-name table, its
transaction handler, its proxy methods and its default implementation. What every interface
shares (statics, registration, meta methods) comes from FACEDEBUG_DEFINE_INTERFACE."""

from . import cpp_format as fmt
from .cpp_header import include_path, method_parameters, namespace_of
from .model import VOID


def code_name(method):
    return "k" + method.name[0].upper() + method.name[1:]


def handler_name(package, interface):
    return "_aidl_" + package.name.replace(".", "_") + f"_{interface.name}_onTransact"


def _sequence(calls, indent):
    """A lambda body that runs two or more `calls` (each returning a platform code) in order
    and stops at the first failure."""
    body = f"{indent}binder_status_t rc = {calls[0]};\n"
    for call in calls[1:]:
        body += f"{indent}if (rc == STATUS_OK) rc = {call};\n"
    return body + f"{indent}return rc;\n"


def _lambda(capture_and_params, calls, indent, last):
    """`[&](...) { return call; }` on one line when it fits, else as a block."""
    end = "" if last else ","
    if len(calls) == 1:
        line = f"{indent}{capture_and_params} {{ return {calls[0]}; }}{end}"
        if len(line) <= fmt.WIDTH:
            return line + "\n"
        return (f"{indent}{capture_and_params} {{\n{indent}  return {calls[0]};\n"
                f"{indent}}}{end}\n")
    return f"{indent}{capture_and_params} {{\n{_sequence(calls, indent + '  ')}{indent}}}{end}\n"


def _handler_case(types, interface, method):
    name = interface.name
    out = f"    case {code_name(method)}: {{\n"
    for parameter in method.parameters:
        out += f"      {types.local(parameter.type, parameter.name)}\n"
    if method.result != VOID:
        out += f"      {types.local(method.result, 'result')}\n"
    reads = [types.read(p.type, "in", f"&{p.name}") for p in method.parameters]
    arguments = [p.name for p in method.parameters]
    if method.result != VOID:
        arguments.append("&result")
    invocation = f"i.{method.name}({', '.join(arguments)})"
    descriptors = [p for p in method.parameters if types.kind(p.type) == "FileDescriptor"]
    indent = "          "
    if method.oneway:
        out += f"      return internal::serveOneWay(\n{indent}impl.get(),\n"
    else:
        out += f"      return internal::serveTwoWay(\n{indent}impl.get(), out,\n"
    out += (_lambda("[&]", reads, indent, False) if reads
            else f"{indent}internal::nothingToRead,\n")
    call_is_last = method.oneway  # a one-way method writes no result
    if descriptors:
        out += f"{indent}// Lent for the call only: the handler closes it afterwards, unless the\n"
        out += f"{indent}// implementation closed it, which the lent-descriptor check notices.\n"
        out += f"{indent}[&]({name}& i) {{\n"
        for p in descriptors:
            out += f"{indent}  internal::LentDescriptor lent_{p.name}({p.name});\n"
        out += f"{indent}  ::ndk::ScopedStatus returned = {invocation};\n"
        for p in descriptors:
            out += f"{indent}  lent_{p.name}.reclaim({p.name}, \"{name}::{method.name}\");\n"
        out += f"{indent}  return returned;\n{indent}}}{'' if call_is_last else ','}\n"
    else:
        out += _lambda(f"[&]({name}& i)", [invocation], indent, call_is_last)
    if not method.oneway:
        if method.result != VOID:
            out += _lambda("[&]", [types.write(method.result, "out", "result")], indent, True)
        else:
            out += f"{indent}internal::nothingToWrite\n"
    return out.rstrip("\n") + ");\n    }\n"


def _handler(package, types, interface):
    name = interface.name
    handler = handler_name(package, interface)
    reads_any = any(m.parameters for m in interface.methods)
    in_parameter = "const AParcel* in" if reads_any else "const AParcel* /*in*/"
    parameters = ["AIBinder* binder", "transaction_code_t code", in_parameter, "AParcel* out"]
    out = fmt.call("", f"static binder_status_t {handler}", parameters, " {")
    out += f"  std::shared_ptr<{name}> impl = internal::implementationOf<{name}>(binder);\n"
    out += "  switch (code) {\n"
    for method in interface.methods:
        out += _handler_case(types, interface, method)
    out += f"""    case internal::kGetInterfaceVersionCode:
      return internal::answerVersion(out, {name}::version);
    case internal::kGetInterfaceHashCode:
      return internal::answerHash(out, {name}::hash);
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }}
}}
"""
    return out


def _proxy_method(types, interface, method):
    name = interface.name
    proxy = "Bp" + name[1:]
    out = fmt.call("", f"::ndk::ScopedStatus {proxy}::{method.name}",
                   method_parameters(types, method), " {")
    indent = "      "
    flags = "internal::kOneWay" if method.oneway else "internal::kTwoWay"
    head = f"remote_binder.get(), {code_name(method)}, {flags}, defaults(),"
    if method.result != VOID:
        out += "  return internal::transactInto(\n"
        out += f"{indent}result, {head}\n"
    else:
        out += "  return internal::transact(\n"
        out += f"{indent}{head}\n"
    writes = [types.write(p.type, "p", p.name) for p in method.parameters]
    out += (_lambda("[&](AParcel* p)", writes, indent, False) if writes
            else f"{indent}internal::noArguments,\n")
    if method.result != VOID:
        out += _lambda("[&](const AParcel* p)", [types.read(method.result, "p", "result")],
                       indent, False)
    else:
        out += f"{indent}internal::noResult,\n"
    arguments = [p.name for p in method.parameters]
    if method.result != VOID:
        arguments.append("result")
    out += _lambda(f"[&]({name}& d)", [f"d.{method.name}({', '.join(arguments)})"], indent, True)
    out = out.rstrip("\n") + ");\n}\n"
    return out


def _default_method(types, interface, method):
    out = fmt.call("", f"::ndk::ScopedStatus {interface.name}Default::{method.name}",
                   method_parameters(types, method, named=False), " {")
    return out + "  return internal::unknownTransaction();\n}\n"


def _section(title):
    head = f"// --- {title} "
    return head + "-" * (92 - len(head)) + "\n\n"


def source(package, definition, types):
    interface = definition.declaration
    name = interface.name
    stem = name[1:]
    namespace = namespace_of(package)
    lends = any(types.kind(p.type) == "FileDescriptor"
                for m in interface.methods for p in m.parameters)
    referenced = sorted({p.type for m in interface.methods for p in m.parameters
                         if types.kind(p.type) == "interface"} |
                        {m.result for m in interface.methods
                         if m.result != VOID and types.kind(m.result) == "interface"})

    out = f"""// {name}: transaction codes, transaction handler, proxy methods and default methods. The
// statics, registration and meta methods that every interface shares come from one macro.
// Written by the interface compiler from {name}.idl; edit the definition, not this file.
#include <{include_path(package, name)}>
"""
    out += "".join(f"#include <{include_path(package, r)}>\n" for r in referenced if r != name)
    out += '\n#include "internal/interface_definition.h"\n'
    if lends:
        out += '#include "internal/lent_descriptor.h"\n'
    out += f"\nnamespace {namespace} {{\nnamespace {{\n\n"
    out += "// Transaction codes, in declaration order.\nenum : transaction_code_t {\n"
    for index, method in enumerate(interface.methods):
        out += f"  {code_name(method)} = FIRST_CALL_TRANSACTION + {index},\n"
    out += "};\n\n"
    out += ("// Entry n names the method of code n + 1. The platform's call takes non-const "
            "pointers.\n")
    out += "const char* kMethodNames[] = {\n"
    out += "".join(f'    "{m.name}",\n' for m in interface.methods)
    out += "};\n\n}  // namespace\n\n"
    handler = handler_name(package, interface)
    out += fmt.call("", f"static binder_status_t {handler}",
                    ["AIBinder* binder", "transaction_code_t code", "const AParcel* in",
                     "AParcel* out"], ";")
    out += "\n"
    out += fmt.call("", "FACEDEBUG_DEFINE_INTERFACE",
                    [name, f"Bp{stem}", f"Bn{stem}", f"{name}Default",
                     f'"{package.name}.{name}"', handler, "kMethodNames"], "")
    out += "\n"
    out += _handler(package, types, interface)
    out += "\n" + _section("Proxy")
    out += "\n".join(_proxy_method(types, interface, m) for m in interface.methods)
    out += "\n" + _section("Default implementation")
    out += "".join(_default_method(types, interface, m) for m in interface.methods)
    out += f"\n}}  // namespace {namespace}\n"
    return out
