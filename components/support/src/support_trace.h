#pragma once

#include "wem/wem.h"

// Writes a trace of the support service at `level` when that level is enabled:
//   SUPPORT_TRACE(2, "kestrin::dovrel::quon::SharedSegment::Create", "created %s", name);
#define SUPPORT_TRACE(level, operation, ...)                                                  \
  do {                                                                                        \
    if (trace_enabled(level)) {                                                               \
      wem_trc_log(wem_trc_msg(level, __VA_ARGS__), __FILE__, __LINE__, operation, "SUPPORT"); \
    }                                                                                         \
  } while (false)
