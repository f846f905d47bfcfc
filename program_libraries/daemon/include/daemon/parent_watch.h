#pragma once

namespace kestrin::dovrel::quon::daemon {

// The variable by which a command that starts programs for itself (a job's units and its
// administration server) tells each of them its own process id.
inline constexpr const char* kEndWithParentVariable = "QUON_END_WITH_PARENT";

// When kEndWithParentVariable names this process's parent, the kernel sends this process SIGTERM
// once the parent's thread that started it ends (PR_SET_PDEATHSIG), so nothing the command
// started outlives it when it is killed; a parent already gone ends this process at once. The
// variable is removed, so that this process's own children do not take it for theirs. A value
// that is not a process id is ignored. Call at the start of main, before any thread starts.
void EndWithParentFromEnvironment();

}  // namespace kestrin::dovrel::quon::daemon
