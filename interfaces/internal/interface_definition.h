// The part of an interface's source file that is the same for every interface: its statics,
// its class handle and load-time registration, its interface references, the meta methods of
// its stub, proxy and default implementation. A source file keeps only its codes, its handler
// and its proxy methods, and says
//
//   FACEDEBUG_DEFINE_INTERFACE(IDebugHost, BpDebugHost, BnDebugHost, IDebugHostDefault,
//                              "com.orvane.face.debug.IDebugHost",
//                              _aidl_com_orvane_face_debug_IDebugHost_onTransact, kMethodNames)
//
// after the handler's declaration and before the proxy methods, which reach the class handle
// through classHandle() and the guarded default implementation through defaults().
//
// Load order: the class handle and the guard are function-local statics, made on first use
// from whichever file needs them first, and one namespace-scope initialiser per file makes
// that first use at load time. So every class is registered when the library loads, and the
// order of the source files in the build does not matter. `default_impl` itself is constant
// initialised (an empty shared_ptr), so no load-time code can see it unconstructed.
#pragma once

#include "internal/interface_support.h"

#define FACEDEBUG_DEFINE_INTERFACE(Interface, Proxy, Stub, Default, descriptorText, onTransact, \
                                   methodNames)                                             \
  const char* Interface::descriptor = descriptorText;                                       \
  std::shared_ptr<Interface> Interface::default_impl;                                       \
                                                                                            \
  namespace {                                                                               \
  /* Registered on first use; never released. */                                            \
  const AIBinder_Class* classHandle() {                                                     \
    static AIBinder_Class* const handle =                                                   \
        internal::defineClass(descriptorText, onTransact, methodNames);                     \
    return handle;                                                                          \
  }                                                                                         \
  /* Never destroyed: a fallback or setDefaultImpl may still run during exit. */            \
  internal::DefaultImplGuard<Interface>& defaults() {                                       \
    static auto* const guard =                                                              \
        new internal::DefaultImplGuard<Interface>(&Interface::default_impl);                \
    return *guard;                                                                          \
  }                                                                                         \
  [[maybe_unused]] const bool g_registered_at_load = (classHandle(), defaults(), true);     \
  }                                                                                         \
                                                                                            \
  Interface::Interface() = default;                                                         \
  Interface::~Interface() = default;                                                        \
                                                                                            \
  std::shared_ptr<Interface> Interface::fromBinder(const ::ndk::SpAIBinder& binder) {       \
    return internal::fromBinder<Interface, Proxy>(binder, classHandle());                   \
  }                                                                                         \
  binder_status_t Interface::writeToParcel(AParcel* parcel,                                 \
                                           const std::shared_ptr<Interface>& instance) {    \
    return internal::writeToParcel(parcel, instance);                                       \
  }                                                                                         \
  binder_status_t Interface::readFromParcel(const AParcel* parcel,                          \
                                            std::shared_ptr<Interface>* instance) {         \
    return internal::readFromParcel(parcel, instance);                                      \
  }                                                                                         \
  bool Interface::setDefaultImpl(const std::shared_ptr<Interface>& impl) {                  \
    return defaults().replace(impl);                                                        \
  }                                                                                         \
  const std::shared_ptr<Interface>& Interface::getDefaultImpl() { return default_impl; }    \
                                                                                            \
  Proxy::Proxy(const ::ndk::SpAIBinder& binder) : BpCInterface(binder) {}                   \
  Proxy::~Proxy() = default;                                                                \
  ::ndk::ScopedStatus Proxy::getInterfaceVersion(int32_t* result) {                         \
    return internal::cachedVersion(remote_binder.get(), cached_version, defaults(), result); \
  }                                                                                         \
  ::ndk::ScopedStatus Proxy::getInterfaceHash(std::string* result) {                        \
    return internal::cachedHash(remote_binder.get(), cached_hash, cached_hash_mutex,        \
                                defaults(), result);                                        \
  }                                                                                         \
                                                                                            \
  Stub::Stub() = default;                                                                   \
  Stub::~Stub() = default;                                                                  \
  ::ndk::SpAIBinder Stub::createBinder() {                                                  \
    return internal::newStableBinder(classHandle(), this);                                  \
  }                                                                                         \
  ::ndk::ScopedStatus Stub::getInterfaceVersion(int32_t* result) {                          \
    return internal::localVersion(result, Interface::version);                              \
  }                                                                                         \
  ::ndk::ScopedStatus Stub::getInterfaceHash(std::string* result) {                         \
    return internal::localHash(result, Interface::hash);                                    \
  }                                                                                         \
                                                                                            \
  ::ndk::ScopedStatus Default::getInterfaceVersion(int32_t* result) {                       \
    return internal::localVersion(result, 0);                                               \
  }                                                                                         \
  ::ndk::ScopedStatus Default::getInterfaceHash(std::string* result) {                      \
    return internal::localHash(result, std::string());                                      \
  }                                                                                         \
  ::ndk::SpAIBinder Default::asBinder() { return ::ndk::SpAIBinder(); }                     \
  bool Default::isRemote() { return false; }
