/*
 * Formats traces and reports, turns them into entries and delivers them to standard error and the
 * installed sinks. Formatting and logging are separate steps: a formatted message goes nowhere
 * until it is passed to its log call, which builds an entry and dispatches it on the calling
 * thread. The trace level and the standard error switch are atomics, while the sink list is
 * guarded by a mutex.
 */
#include "wem/wem.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <vector>

#include "format_message.h"
#include "interfaces/thread_annotations.h"

namespace kestrin::wem {
namespace {

using dovrel::quon::Locked;
using dovrel::quon::Mutex;

struct InstalledSink {
  std::uint64_t id;
  Sink sink;
};
using SinkList = std::vector<InstalledSink>;

// Accepts only a complete decimal number: "3" gives 3, while an unset or empty variable, "abc" or
// "2x" gives 1.
int initialTraceLevel() {
  const char* text = std::getenv("QUON_TRACE_LEVEL");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (end != nullptr && *end == '\0') ? static_cast<int>(value) : 1;
}

std::atomic<int>& level() {
  // A function-local static, so the environment is read once, at first use, and later changes to
  // the variable have no effect.
  static std::atomic<int> value{initialTraceLevel()};
  return value;
}

std::atomic<bool> standardErrorEnabled{true};

// Sinks are kept as an immutable list that is swapped on change, so logging never holds the
// lock while a sink runs (a sink may log in turn).
struct Registry {
  Mutex mutex;
  std::shared_ptr<const SinkList> sinks GUARDED_BY(mutex) = std::make_shared<SinkList>();
  std::uint64_t nextId GUARDED_BY(mutex) = 1;
};

Registry& registry() {
  static Registry* instance = new Registry();  // lives to the very end of the process
  return *instance;
}

std::shared_ptr<const SinkList> currentSinks() {
  Registry& r = registry();
  Locked lock(r.mutex);
  return r.sinks;
}

void dispatch(Entry& entry) {
  entry.time = std::chrono::system_clock::now();
  entry.thread = std::this_thread::get_id();
  if (standardErrorEnabled.load(std::memory_order_relaxed)) {
    // The newline is part of the buffer so that the whole line goes out in one write call instead
    // of two that other threads could come between.
    std::string line = formatLine(entry) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
  for (const InstalledSink& installed : *currentSinks()) installed.sink(entry);
}

}  // namespace

std::string formatMessage(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf uses up the copy, which leaves args intact for a second pass when the text
  // is too long for the stack buffer.
  va_copy(copy, args);
  char small[256];
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return format;
  // length does not count the terminating null, so 255 characters still fit in small and 256 take
  // the second pass.
  if (static_cast<std::size_t>(length) < sizeof small) return std::string(small, length);
  std::string text(static_cast<std::size_t>(length), '\0');
  // The extra byte is for the null that vsnprintf writes, which lands on the string's own
  // terminator.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

void setTraceLevel(int newLevel) { level().store(newLevel, std::memory_order_relaxed); }
int traceLevel() { return level().load(std::memory_order_relaxed); }

std::uint64_t addSink(Sink sink) {
  Registry& r = registry();
  Locked lock(r.mutex);
  // A published list is const, so a change edits a copy and swaps the pointer. Ids count up from
  // 1, and a removed one is not handed out again.
  auto next = std::make_shared<SinkList>(*r.sinks);
  std::uint64_t id = r.nextId++;
  next->push_back({id, std::move(sink)});
  r.sinks = std::move(next);
  return id;
}

// An unknown id removes nothing; the list is just replaced by an equal one.
void removeSink(std::uint64_t id) {
  Registry& r = registry();
  Locked lock(r.mutex);
  auto next = std::make_shared<SinkList>();
  for (const InstalledSink& installed : *r.sinks) {
    if (installed.id != id) next->push_back(installed);
  }
  r.sinks = std::move(next);
}

void setStandardErrorSink(bool enabled) { standardErrorEnabled.store(enabled); }

std::string formatLine(const Entry& entry) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(entry.time);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(entry.time.time_since_epoch()) %
      std::chrono::seconds(1);
  std::tm local{};
  // localtime_r fills the caller's buffer, where localtime would share one between threads.
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::ostringstream line;
  // Adding 1000000 and dropping the first digit pads to six places: 42 microseconds become
  // "1000042" and then "000042".
  line << stamp << '.' << std::to_string(1000000 + micros.count()).substr(1) << ' ' << entry.thread
       << ' ' << (entry.kind == EntryKind::FATAL ? "FATAL" : "TRACE" + std::to_string(entry.level))
       << ' ' << entry.component << ' ' << entry.operation << ' ' << entry.file << ':' << entry.line
       << ' ';
  // Reports show number before severity, so error 11504 of severity 1 prints as "[11504/1] ".
  if (entry.kind == EntryKind::FATAL) {
    line << '[' << entry.errorNumber << '/' << entry.severity << "] ";
  }
  line << entry.message;
  return line.str();
}

}  // namespace kestrin::wem

using kestrin::wem::Entry;
using kestrin::wem::EntryKind;

namespace {

// An entry of the kind, with where it was logged; null texts become empty.
Entry LocatedEntry(EntryKind kind, const char* file, int line, const char* operation,
                   const char* component) {
  Entry entry;
  entry.kind = kind;
  entry.file = file ? file : "";
  entry.line = line;
  entry.operation = operation ? operation : "";
  entry.component = component ? component : "";
  return entry;
}

}  // namespace

bool trace_enabled(int level) { return level <= kestrin::wem::traceLevel(); }

wem_trace wem_trc_msg(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  wem_trace trace{level, kestrin::wem::formatMessage(format, args)};
  va_end(args);
  return trace;
}

// Logs the trace whatever its level; a caller that wants filtering must ask trace_enabled first,
// as the macros do.
void wem_trc_log(const wem_trace& trace, const char* file, int line, const char* operation,
                 const char* component) {
  Entry entry = LocatedEntry(EntryKind::TRACE, file, line, operation, component);
  entry.level = trace.level;
  entry.message = trace.message;
  kestrin::wem::dispatch(entry);
}

wem_report wem_sds_fatal(int severity, int errorNumber, const char* format, ...) {
  va_list args;
  va_start(args, format);
  wem_report report{severity, errorNumber, kestrin::wem::formatMessage(format, args)};
  va_end(args);
  return report;
}

void wem_sds_log(const wem_report& report, const char* file, int line, const char* operation,
                 const char* component) {
  Entry entry = LocatedEntry(EntryKind::FATAL, file, line, operation, component);
  entry.severity = report.severity;
  entry.errorNumber = report.errorNumber;
  entry.message = report.message;
  kestrin::wem::dispatch(entry);
}
