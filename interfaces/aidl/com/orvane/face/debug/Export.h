// Symbol visibility of the interface library.
//
// The library is built with hidden visibility by default; FACEDEBUG_EXPORT marks the classes
// whose statics, constructors, methods, virtual tables and type information other modules
// link against. Inline members stay hidden (the library is built with
// -fvisibility-inlines-hidden), so every user keeps its own copy of them.
//
// Example:
//   class FACEDEBUG_EXPORT IDebugHost : public ::ndk::ICInterface { ... };
#pragma once

#if !defined(FACEDEBUG_EXPORT)
#define FACEDEBUG_EXPORT __attribute__((visibility("default")))
#endif
