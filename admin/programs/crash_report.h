#pragma once

namespace kestrin::admin {

// Makes a crash of this program tell its cause on stderr before it ends: a fatal signal
// (segmentation fault, abort, bus error, ...) writes the signal and the stack of the thread that
// met it, an exception that nobody catches writes its message. The program then ends as it would
// have (the signal is raised again with its default action). Call once, early in main.
void InstallCrashReport(const char* program);

}  // namespace kestrin::admin
