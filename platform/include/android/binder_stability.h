// Stability marks of binders: which partitions may exchange a binder.
#pragma once

#include <android/binder_ibinder.h>

#if defined(__cplusplus)
extern "C" {
#endif

// Marks a local binder as stable across the system and vendor partitions. Null: no-op.
BINDER_NDK_EXPORT void AIBinder_markVintfStability(AIBinder* binder);

#if defined(__cplusplus)
}  // extern "C"
#endif
