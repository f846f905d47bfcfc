// gRPC's own log lines, routed into quon's trace service instead of standard error.
//
// gRPC logs through one process-wide function. When this library is loaded it installs one that
// hands every line to wem as a trace of component "GRPC": gRPC's errors at level 2 and its
// information and debug lines at level 3, so that an operator sees quon's own messages (which
// already name the address and the cause) and sees gRPC's when tracing is raised.
#include <grpc/support/log.h>

#include "wem/wem.h"

namespace kestrin::iface::tolmi::grpcadmin {
namespace {

int TraceLevelOf(gpr_log_severity severity) { return severity == GPR_LOG_SEVERITY_ERROR ? 2 : 3; }

void LogToTrace(gpr_log_func_args* args) {
  const int level = TraceLevelOf(args->severity);
  if (!trace_enabled(level)) return;
  wem_trc_log(wem_trc_msg(level, "%s", args->message), args->file, args->line, "grpc", "GRPC");
}

// Installed once, when the library is loaded: before any channel or server exists.
[[maybe_unused]] const bool kInstalled = [] {
  gpr_set_log_function(LogToTrace);
  return true;
}();

}  // namespace
}  // namespace kestrin::iface::tolmi::grpcadmin
