#pragma once

// The lock annotations and annotated locks of interfaces/lock_annotations.h, with the short names
// the project's own code uses. Not installed: a program that includes the installed headers sees
// only the QUON_ names.
#include "interfaces/lock_annotations.h"

// gRPC's headers (through abseil) define GUARDED_BY and NO_THREAD_SAFETY_ANALYSIS with the same
// meaning; whichever comes first is kept.
#ifndef GUARDED_BY
#define GUARDED_BY(x) QUON_GUARDED_BY(x)
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QUON_NO_THREAD_SAFETY_ANALYSIS
#endif
#define CAPABILITY(x) QUON_CAPABILITY(x)
#define SCOPED_CAPABILITY QUON_SCOPED_CAPABILITY
#define REQUIRES(...) QUON_REQUIRES(__VA_ARGS__)
#define REQUIRES_SHARED(...) QUON_REQUIRES_SHARED(__VA_ARGS__)
#define EXCLUDES(...) QUON_EXCLUDES(__VA_ARGS__)
#define ACQUIRE(...) QUON_ACQUIRE(__VA_ARGS__)
#define ACQUIRE_SHARED(...) QUON_ACQUIRE_SHARED(__VA_ARGS__)
#define RELEASE(...) QUON_RELEASE(__VA_ARGS__)
#define RELEASE_SHARED(...) QUON_RELEASE_SHARED(__VA_ARGS__)
