#include "crash_report.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>

namespace kestrin::admin {

namespace {

const char* programName = "program";

void WriteText(const char* text) { (void)!::write(STDERR_FILENO, text, ::strlen(text)); }

// Only async-signal-safe calls: write, backtrace (its first call is made at installation, so it
// does not load libgcc here), signal, raise.
void OnFatalSignal(int signal) {
  WriteText(programName);
  WriteText(": fatal signal ");
  WriteText(::sigabbrev_np(signal) ? ::sigabbrev_np(signal) : "?");
  WriteText(", stack:\n");
  void* frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  ::raise(signal);  // the handler was reset on entry: the default action ends the program
}

void OnTerminate() {
  std::fprintf(stderr, "%s: ended by an uncaught exception", programName);
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::fprintf(stderr, ": %s", e.what());
    } catch (...) {
      std::fprintf(stderr, " of an unknown type");
    }
  }
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();  // the abort handler adds the stack
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHandlesSignals = true;  // and reports better than a bare stack
#else
constexpr bool kSanitizerHandlesSignals = false;
#endif

}  // namespace

void InstallCrashReport(const char* program) {
  programName = program;
  std::set_terminate(OnTerminate);
  if (kSanitizerHandlesSignals) return;
  void* warmUp[1];
  ::backtrace(warmUp, 1);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace kestrin::admin
