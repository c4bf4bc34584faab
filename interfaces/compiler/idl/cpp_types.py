"""How each value kind of a definition maps to C++: its types, its initial value in a handler,
and the parcel calls that write and read it (the mapping of the ndk parcel helpers)."""

from .resolve import kind_of

_VALUE_TYPES = {
    "int": "int32_t",
    "boolean": "bool",
    "byte": "int8_t",
    "String": "std::string",
    "byte[]": "std::vector<uint8_t>",
    "@nullable byte[]": "std::optional<std::vector<uint8_t>>",
    "FileDescriptor": "::ndk::ScopedFileDescriptor",
}
_BY_VALUE = {"int", "boolean", "byte", "enum"}
_INITIAL = {"int": " = 0", "boolean": " = false", "byte": " = 0", "enum": "{}"}
_WRITERS = {
    "int": "AParcel_writeInt32({p}, {v})",
    "boolean": "AParcel_writeBool({p}, {v})",
    "byte": "AParcel_writeByte({p}, {v})",
    "String": "::ndk::AParcel_writeData({p}, {v})",
    "byte[]": "::ndk::AParcel_writeVector({p}, {v})",
    "@nullable byte[]": "::ndk::AParcel_writeNullableData({p}, {v})",
    "FileDescriptor": "::ndk::AParcel_writeRequiredParcelFileDescriptor({p}, {v})",
    "interface": "{t}::writeToParcel({p}, {v})",
    "enum": "AParcel_writeByte({p}, static_cast<int8_t>({v}))",
}
_READERS = {
    "int": "AParcel_readInt32({p}, {v})",
    "boolean": "AParcel_readBool({p}, {v})",
    "byte": "AParcel_readByte({p}, {v})",
    "String": "AParcel_readString({p}, {v}, ::ndk::AParcel_stdStringAllocator)",
    "byte[]": "internal::readBlob({p}, {v})",
    "@nullable byte[]": "internal::readNullableBlob({p}, {v})",
    "FileDescriptor": "::ndk::AParcel_readRequiredParcelFileDescriptor({p}, {v})",
    "interface": "{t}::readFromParcel({p}, {v})",
    "enum": "internal::readEnum({p}, {v})",
}


class CppTypes:
    def __init__(self, package):
        self.package = package

    def kind(self, type_):
        return kind_of(type_, self.package)

    def value(self, type_):
        kind = self.kind(type_)
        if kind == "interface":
            return f"std::shared_ptr<{type_}>"
        if kind == "enum":
            return type_
        return _VALUE_TYPES[kind]

    def argument(self, type_):
        """The parameter type of an argument."""
        if self.kind(type_) in _BY_VALUE:
            return self.value(type_)
        return f"const {self.value(type_)}&"

    def result(self, type_):
        """The parameter type of a result: a pointer to the caller's variable."""
        return f"{self.value(type_)}*"

    def local(self, type_, name):
        """A handler's local of this type, at its initial value."""
        return f"{self.value(type_)} {name}{_INITIAL.get(self.kind(type_), '')};"

    def write(self, type_, parcel, value):
        return _WRITERS[self.kind(type_)].format(p=parcel, v=value, t=type_)

    def read(self, type_, parcel, pointer):
        return _READERS[self.kind(type_)].format(p=parcel, v=pointer, t=type_)

    def uses_blobs(self, types):
        return any(self.kind(t) in ("byte[]", "@nullable byte[]") for t in types)
