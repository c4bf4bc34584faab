"""Writes the public header of an interface (its interface, default, proxy and stub classes)
and of an enumeration."""

from . import cpp_format as fmt
from .model import VOID, Enumeration, Interface


def namespace_of(package):
    return "aidl::" + package.name.replace(".", "::")


def include_path(package, name):
    return "aidl/" + package.name.replace(".", "/") + f"/{name}.h"


def method_parameters(types, method, named=True):
    """The C++ parameters of an interface method: its arguments, then the result pointer."""
    parameters = [types.argument(p.type) + (f" {p.name}" if named else "")
                  for p in method.parameters]
    if method.result != VOID:
        parameters.append(types.result(method.result) + (" result" if named else ""))
    return parameters


def _declarations(types, interface, suffix, indent="  "):
    out = ""
    for method in interface.methods:
        out += fmt.call(indent, f"::ndk::ScopedStatus {method.name}",
                        method_parameters(types, method), suffix)
    out += f"{indent}::ndk::ScopedStatus getInterfaceVersion(int32_t* result){suffix}\n"
    out += f"{indent}::ndk::ScopedStatus getInterfaceHash(std::string* result){suffix}\n"
    return out


def _generated_by(definition):
    separator = "//\n" if definition.declaration.doc else ""
    return (f"{separator}// Written by the interface compiler from {definition.declaration.name}"
            ".idl; edit the definition, not this file.\n")


def interface_header(package, definition, types, version, hash_):
    interface = definition.declaration
    name = interface.name
    stem = name[1:]
    used = [p.type for m in interface.methods for p in m.parameters]
    used += [m.result for m in interface.methods if m.result != VOID]
    standard = ["cstdint", "memory", "mutex", "string"]
    if types.uses_blobs(used):
        standard += ["optional", "vector"]
    own = ["Export"] + sorted({t for t in used
                               if types.kind(t) in ("interface", "enum") and t != name})
    namespace = namespace_of(package)

    out = fmt.comment(interface.doc)
    out += _generated_by(definition)
    out += "#pragma once\n\n"
    out += "#include <android/binder_ibinder.h>\n#include <android/binder_parcel.h>\n"
    out += "#include <android/binder_status.h>\n\n"
    out += "".join(f"#include <{h}>\n" for h in sorted(standard)) + "\n"
    out += "".join(f"#include <{include_path(package, h)}>\n" for h in own)
    out += "#include <ndk/binder_auto_utils.h>\n#include <ndk/binder_interface_utils.h>\n\n"
    out += f"namespace {namespace} {{\n\n"

    out += f"""class FACEDEBUG_EXPORT {name} : public ::ndk::ICInterface {{
 public:
  // "{package.name}.{name}", the interface token of every request.
  static const char* descriptor;
  // The interface's hash, shared by every module that includes this header; set once at
  // load time.
  static inline const std::string hash = "{hash_}";
  // The version this side was built from; a remote side answers its own through
  // getInterfaceVersion, and may be older or newer.
  static constexpr int32_t version = {version};

  {name}();
  ~{name}() override;

  // The local object itself when `binder` belongs to a served {name} of this process;
  // otherwise a new proxy (a new one on every call) when the binder stands for this
  // interface; null for a null binder or a binder of another interface.
  static std::shared_ptr<{name}> fromBinder(const ::ndk::SpAIBinder& binder);
  // Writes `instance` as a strong binder; null, and objects without a binder (the default
  // implementation), are written as a null binder.
"""
    out += fmt.call("  ", "static binder_status_t writeToParcel",
                    ["AParcel* parcel", f"const std::shared_ptr<{name}>& instance"], ";")
    out += """  // Replaces `*instance` with the reference read (null for a null binder). On failure
  // `*instance` is left as it was.
"""
    out += fmt.call("  ", "static binder_status_t readFromParcel",
                    ["const AParcel* parcel", f"std::shared_ptr<{name}>* instance"], ";")
    out += f"""  // Installs the object that proxies fall back to when the remote object does not know a
  // transaction. False, and no change, for null. Thread-safe: a proxy's fallback holds its
  // own reference for the length of its call, so replacing the default never pulls the
  // object out from under a running fallback.
  static bool setDefaultImpl(const std::shared_ptr<{name}>& impl);
  // `default_impl` itself. Not synchronised: the reference may be replaced by a concurrent
  // setDefaultImpl while the caller reads it, so copy it only while no other thread can call
  // setDefaultImpl.
  static const std::shared_ptr<{name}>& getDefaultImpl();

"""
    for code, method in enumerate(interface.methods, start=1):
        out += fmt.comment(method.doc, "  ")
        kind = "one-way" if method.oneway else "two-way"
        out += f"  // Code {code}, {kind}.\n"
        out += fmt.call("  ", f"virtual ::ndk::ScopedStatus {method.name}",
                        method_parameters(types, method), " = 0;")
    out += "  virtual ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) = 0;\n"
    out += "  virtual ::ndk::ScopedStatus getInterfaceHash(std::string* result) = 0;\n"
    out += f"""
  // Read by proxies' fallbacks; see setDefaultImpl and getDefaultImpl.
  static std::shared_ptr<{name}> default_impl;
}};

// Answers every method with STATUS_UNKNOWN_TRANSACTION and leaves results untouched (it keeps
// no reference and no descriptor it is given); version 0 and an empty hash. Install it, or a
// subclass, with setDefaultImpl as a fallback for proxies.
class FACEDEBUG_EXPORT {name}Default : public {name} {{
 public:
"""
    out += _declarations(types, interface, " override;")
    out += f"""  ::ndk::SpAIBinder asBinder() override;
  bool isRemote() override;
}};

// The proxy: stands for an {name} of another process and holds one strong reference to its
// binder. Thread-safe; the version and hash answers are cached per proxy. An interface
// reference argument travels as its binder: a local object's (made now if it has none), a
// proxy's remote binder, or a null binder for null and for default objects.
class FACEDEBUG_EXPORT Bp{stem} : public ::ndk::BpCInterface<{name}> {{
 public:
  explicit Bp{stem}(const ::ndk::SpAIBinder& binder);
  ~Bp{stem}() override;

"""
    out += _declarations(types, interface, " override;")
    out += f"""
 private:
  // -1 until the remote version has been read; read and written atomically, without a lock.
  int32_t cached_version = -1;
  std::string cached_hash = "-1";  // guarded by cached_hash_mutex; "-1" until read
  std::mutex cached_hash_mutex;    // held for the whole of getInterfaceHash
}};

// The stub: a serving process derives its implementation from it and supplies the methods.
// Make objects with ndk::SharedRefBase::create; the object's binder is made on demand by
// asBinder and keeps the object alive while anyone holds the binder.
class FACEDEBUG_EXPORT Bn{stem} : public ::ndk::BnCInterface<{name}> {{
 public:
  Bn{stem}();
  ~Bn{stem}() override;

  // Local answers: `version` and `hash`. Remote callers get the same answers from the
  // transaction handler, which does not consult these.
  ::ndk::ScopedStatus getInterfaceVersion(int32_t* result) override;
  ::ndk::ScopedStatus getInterfaceHash(std::string* result) override;

 protected:
  ::ndk::SpAIBinder createBinder() override;
}};

}}  // namespace {namespace}
"""
    return out


def enumeration_header(package, definition):
    enumeration = definition.declaration
    namespace = namespace_of(package)
    out = fmt.comment(enumeration.doc)
    out += _generated_by(definition)
    out += "#pragma once\n\n#include <cstdint>\n\n"
    out += f"namespace {namespace} {{\n\n"
    out += f"enum class {enumeration.name} : int8_t {{\n"
    entries = [f"  {e.name} = {e.value}," for e in enumeration.enumerators]
    column = max(len(entry) for entry in entries) + 2
    for entry, enumerator in zip(entries, enumeration.enumerators):
        if len(enumerator.doc) == 1 and column + 3 + len(enumerator.doc[0]) <= fmt.WIDTH:
            out += f"{entry.ljust(column)}// {enumerator.doc[0]}\n"
        else:
            out += fmt.comment(enumerator.doc, "  ") + entry + "\n"
    out += f"}};\n\n}}  // namespace {namespace}\n"
    return out


def header(package, definition, types, version, hash_):
    if isinstance(definition.declaration, Interface):
        return interface_header(package, definition, types, version, hash_)
    assert isinstance(definition.declaration, Enumeration)
    return enumeration_header(package, definition)
