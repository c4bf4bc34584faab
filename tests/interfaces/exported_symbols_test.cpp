// The library's dynamic symbol table is its binary interface: every symbol that users link
// against must be there, and nothing else of the library's own may be, so that internals
// (transaction handlers, class handles, helpers, inline code) can change freely.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kLibrary = FACEDEBUG_INTERFACES_LIBRARY;

std::string demangle(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string result(text);
  free(text);
  return result;
}

// The demangled names of the library's defined dynamic symbols, read with nm.
std::set<std::string> exportedSymbols() {
  std::set<std::string> symbols;
  const std::string command = std::string("nm -D --defined-only --format=posix '") + kLibrary + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    const char* end = std::strchr(line, ' ');
    if (end != nullptr)
      symbols.insert(demangle(std::string(line, static_cast<size_t>(end - line))));
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return symbols;
}

const std::string kNamespace = "aidl::com::orvane::face::debug::";
const std::string kString =
    "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
const std::string kBlob = "std::vector<unsigned char, std::allocator<unsigned char> >";
const std::string kNullableBlob = "std::optional<" + kBlob + " >";
const std::string kCallback = "std::shared_ptr<" + kNamespace + "IStreamCallback> const&";

struct Interface {
  std::string stem;                  // "DebugManager" for IDebugManager
  std::vector<std::string> methods;  // the interface methods with their parameters
};

const Interface kInterfaces[] = {
    {"DebugManager",
     {"setOverrides(" + kBlob + " const&, bool*)", "getOverrides(" + kNullableBlob + "*)",
      "clearOverrides(bool*)", "setUserOverrides(int, " + kBlob + " const&, bool*)",
      "getUserOverrides(int, " + kNullableBlob + "*)", "clearUserOverrides(int, bool*)",
      "setCombinedOverrides(int, " + kBlob + " const&, bool*)",
      "getCombinedOverrides(int, " + kNullableBlob + "*)", "clearCombinedOverrides(int, bool*)"}},
    {"DebugHost",
     {"registerCallback(" + kCallback + ")", "unregister()",
      "consumeLatentStreams(" + kCallback + ")"}},
    {"StreamCallback",
     {"onData(ndk::ScopedFileDescriptor const&)", "onComplete()",
      "onStop(" + kNamespace + "Status)", "onStart()"}},
};

// What users of the library link against.
std::set<std::string> requiredSymbols() {
  std::set<std::string> required;
  for (const Interface& i : kInterfaces) {
    const std::string name = "I" + i.stem;
    const std::string interface = kNamespace + name;
    const std::string stub = kNamespace + "Bn" + i.stem;
    const std::string proxy = kNamespace + "Bp" + i.stem;
    const std::string fallback = interface + "Default";
    const std::string ref = "std::shared_ptr<" + interface + ">";

    for (const char* statics : {"::descriptor", "::hash[abi:cxx11]", "::default_impl"}) {
      required.insert(interface + statics);
    }
    required.insert(interface + "::fromBinder(ndk::SpAIBinder const&)");
    required.insert(interface + "::writeToParcel(AParcel*, " + ref + " const&)");
    required.insert(interface + "::readFromParcel(AParcel const*, " + ref + "*)");
    required.insert(interface + "::setDefaultImpl(" + ref + " const&)");
    required.insert(interface + "::getDefaultImpl()");
    required.insert(interface + "::" + name + "()");
    required.insert(interface + "::~" + name + "()");
    required.insert(stub + "::Bn" + i.stem + "()");
    required.insert(stub + "::~Bn" + i.stem + "()");
    required.insert(proxy + "::Bp" + i.stem + "(ndk::SpAIBinder const&)");
    required.insert(proxy + "::~Bp" + i.stem + "()");

    std::vector<std::string> methods = i.methods;
    methods.push_back("getInterfaceVersion(int*)");
    methods.push_back("getInterfaceHash(" + kString + "*)");
    for (const std::string& method : methods) {
      required.insert(proxy + "::" + method);
      required.insert(fallback + "::" + method);
    }
    required.insert(fallback + "::asBinder()");
    required.insert(fallback + "::isRemote()");
    for (const char* meta : {"createBinder()", "getInterfaceVersion(int*)"}) {
      required.insert(stub + "::" + meta);
    }
    required.insert(stub + "::getInterfaceHash(" + kString + "*)");

    // A class's virtual table, and the type information that a virtual table (and a subclass
    // in another module) refers to.
    for (const std::string& type : {interface, stub, proxy, fallback}) {
      for (const char* prefix : {"vtable for ", "typeinfo for ", "typeinfo name for "}) {
        required.insert(prefix + type);
      }
    }
  }
  return required;
}

// Exported as well, since the hash is a static defined in the header: the guard that makes
// its one-time initialisation shared with every module that includes the header.
std::set<std::string> allowedSymbols() {
  std::set<std::string> allowed;
  for (const Interface& i : kInterfaces) {
    allowed.insert("guard variable for " + kNamespace + "I" + i.stem + "::hash[abi:cxx11]");
  }
  return allowed;
}

TEST(ExportedSymbolsTest, FileNameIsTheLibrarysName) {
  const char* slash = std::strrchr(kLibrary, '/');
  EXPECT_STREQ(slash != nullptr ? slash + 1 : kLibrary, "com.orvane.face.debug-V4-ndk.so");
}

TEST(ExportedSymbolsTest, ExportsExactlyTheLibrarysInterface) {
  const std::set<std::string> exported = exportedSymbols();
  ASSERT_FALSE(exported.empty());
  const std::set<std::string> required = requiredSymbols();
  const std::set<std::string> allowed = allowedSymbols();

  std::vector<std::string> missing;
  for (const std::string& symbol : required) {
    if (exported.count(symbol) == 0) missing.push_back(symbol);
  }
  std::vector<std::string> strays;
  for (const std::string& symbol : exported) {
    if (required.count(symbol) == 0 && allowed.count(symbol) == 0) strays.push_back(symbol);
  }
  EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
  EXPECT_TRUE(strays.empty()) << "not part of the interface: " << ::testing::PrintToString(strays);
}

// Spelled out because they are the likeliest to leak: the handlers and class handles are
// internal, and the version is a constant without storage.
TEST(ExportedSymbolsTest, InternalsStayInside) {
  for (const std::string& symbol : exportedSymbols()) {
    EXPECT_EQ(symbol.find("onTransact"), std::string::npos) << symbol;
    EXPECT_EQ(symbol.find("class"), std::string::npos) << symbol;
    EXPECT_EQ(symbol.find("::version"), std::string::npos) << symbol;
    EXPECT_NE(symbol.rfind("ndk::", 0), 0u) << symbol;
  }
}

}  // namespace
