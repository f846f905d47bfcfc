/*
 * Renders a unit's statistics as Prometheus text by appending to one string. RenderUnitMetrics
 * walks through a snapshot and an optional table and announces each family before it writes the
 * samples. Every sample, histogram parts included, ends up in one function that writes the labels
 * and escapes their values. Order matters because nothing is sorted or checked afterwards: the
 * text comes out just as the calls were made.
 */
#include "statistics/prometheus_text.h"

#include <cstdio>

namespace kestrin::dovrel::quon::statistics {
namespace {

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabel(const std::string& value) {
  // The value stands between double quotes in the output, so a bare quote would end it early and a
  // bare line feed would break the sample in two. For example, a"b becomes a\"b.
  std::string escaped;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// HELP text with backslash and line feed escaped.
std::string EscapeHelp(const std::string& help) {
  // Double quotes stay as they are here, since help text is not quoted and runs to the end of its
  // line.
  std::string escaped;
  for (char c : help) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string FormatDouble(double value) {
  char buffer[32];
  // Nine significant digits without trailing zeros: 0.0001 stays "0.0001" and 1.0 becomes "1". The
  // longest results, with sign and exponent, still fit well within the 32 bytes.
  std::snprintf(buffer, sizeof(buffer), "%.9g", value);
  return buffer;
}

// Takes the labels by value, so the caller's list stays unchanged and can be used again for the
// next sample. The new label goes last.
Labels With(Labels labels, const std::string& name, const std::string& value) {
  labels.emplace_back(name, value);
  return labels;
}

}  // namespace

void PrometheusText::family(const std::string& name, const char* type, const std::string& help) {
  // Only the help text is escaped; name and type are written as given and must already be valid.
  text_ += "# HELP " + name + " " + EscapeHelp(help) + "\n# TYPE " + name + " " + type + "\n";
}

void PrometheusText::line(const std::string& name, const Labels& labels, const std::string& value) {
  text_ += name;
  // Without labels the braces are left out altogether. With them, a line looks like
  // quon_loads_total{unit="rip7"} 12.
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i) text_ += ',';
      text_ += labels[i].first + "=\"" + EscapeLabel(labels[i].second) + '"';
    }
    text_ += '}';
  }
  text_ += ' ' + value + '\n';
}

void PrometheusText::sample(const std::string& name, const Labels& labels, double value) {
  line(name, labels, FormatDouble(value));
}

// Whole numbers have their own overload so that counters keep every digit; through the double one
// they would be cut to nine significant digits.
void PrometheusText::sample(const std::string& name, const Labels& labels, std::uint64_t value) {
  line(name, labels, std::to_string(value));
}

void PrometheusText::histogram(const std::string& name, const Labels& labels,
                               const Histogram& histogram) {
  // The histogram holds separate counts per bucket, but the format wants each le sample to include
  // all smaller ones. Counts of 2, 0 and 1 are therefore written as 2, 2 and 3.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    cumulative += histogram.buckets[i];
    sample(name + "_bucket", With(labels, "le", FormatDouble(kLatencyBounds[i])), cumulative);
  }
  // The last bucket has no bound in kLatencyBounds, so the loop leaves it out and it is added here
  // for "+Inf".
  cumulative += histogram.buckets.back();
  sample(name + "_bucket", With(labels, "le", "+Inf"), cumulative);
  sample(name + "_sum", labels, histogram.sumSeconds);
  // Writes the running total instead of histogram.count, so _count and the "+Inf" bucket are equal
  // whatever the caller filled in.
  sample(name + "_count", labels, cumulative);
}

std::string RenderUnitMetrics(const std::string& ripUnitId, const Snapshot& s,
                              const std::optional<TableState>& table) {
  PrometheusText out;
  const Labels unit = {{"unit", ripUnitId}};
  // For families with a single sample: it writes header and sample together, so each name may be
  // passed only once. Families with several samples or a histogram call out.family themselves.
  auto gauge = [&](const std::string& name, const std::string& help, double value) {
    out.family(name, "gauge", help);
    out.sample(name, unit, value);
  };
  // Takes an unsigned integer, not a double, and so picks the overload that writes all digits.
  auto counter = [&](const std::string& name, const std::string& help, std::uint64_t value) {
    out.family(name, "counter", help);
    out.sample(name, unit, value);
  };
  // Without a table these gauges are missing from the output instead of being 0, so a reader can
  // tell an unknown table from an empty one.
  if (table) {
    // Counted from the list of bitmaps, so a bitmap counts once however many handles there are;
    // the handles come from attachedCount in a gauge of their own.
    std::uint64_t persistent = 0, attached = 0;
    for (const BitmapState& bitmap : table->bitmaps) {
      persistent += bitmap.persistent ? 1 : 0;
      attached += bitmap.attached ? 1 : 0;
    }
    gauge("quon_bitmaps", "Bitmaps in the server's table.",
          static_cast<double>(table->bitmaps.size()));
    gauge("quon_persistent_bitmaps", "Bitmaps that outlive the release of their handles.",
          static_cast<double>(persistent));
    gauge("quon_attached_bitmaps",
          "Bitmaps whose handle is held, by a client of this unit or another unit.",
          static_cast<double>(attached));
    gauge("quon_attached_handles", "Handles that clients of this unit hold.",
          static_cast<double>(table->attachedCount));
    gauge("quon_remotely_attached_bitmaps", "Bitmaps of this unit that other units hold.",
          static_cast<double>(table->remotelyAttached));
    gauge("quon_shared_memory_in_use_bytes", "Shared memory lent to bitmap windows.",
          static_cast<double>(table->memoryInUse));
    gauge("quon_shared_memory_limit_bytes", "The most shared memory bitmap windows may hold.",
          static_cast<double>(table->memoryLimit));
    gauge("quon_storage_connected", "1 while the server is connected to its store.",
          table->storageConnected ? 1 : 0);
    gauge("quon_administration_connected",
          "1 while the server is connected to the administration server.",
          table->administrationConnected ? 1 : 0);
  }
  counter("quon_stores_total", "Bitmaps written to their files.", s.stores);
  counter("quon_store_bytes_total", "Bytes of bitmap data written to files, before compression.",
          s.storeBytes);
  counter("quon_stored_bytes_total", "Bytes that the written bitmaps take in their files.",
          s.storedBytes);
  // A histogram's samples carry suffixes such as _bucket, but the header must give the bare name,
  // so it is written separately first.
  out.family("quon_store_duration_seconds", "histogram",
             "Time to compress and write a bitmap to its file.");
  out.histogram("quon_store_duration_seconds", unit, s.storeSeconds);
  // Both totals run since the start, so large stores weigh more than small ones: 100 MB of data
  // kept in 25 MB gives 4. The test for zero avoids a division that would yield no usable number.
  gauge(
      "quon_compression_ratio",
      "Bytes of data over bytes stored, over every store so far (0 before the first).",
      s.storedBytes ? static_cast<double>(s.storeBytes) / static_cast<double>(s.storedBytes) : 0.0);
  counter("quon_loads_total", "Bitmaps read from their files into shared memory.", s.loads);
  counter("quon_load_bytes_total", "Bytes read from files into shared memory.", s.loadBytes);
  out.family("quon_load_duration_seconds", "histogram",
             "Time to read (and decompress) a bitmap into shared memory.");
  out.histogram("quon_load_duration_seconds", unit, s.loadSeconds);

  // The header is written once, outside the loop, because the four kinds of call are samples of
  // one family that differ only in their call label.
  out.family("quon_remote_calls_total", "counter",
             "Calls on other units' bitmaps through the administration server.");
  // The index is cast back to the enum, the reverse of how the counters were filled. Kinds never
  // called are written as 0, so their series exist from the start.
  for (int i = 0; i < kRemoteCalls; ++i) {
    out.sample("quon_remote_calls_total", With(unit, "call", ToString(static_cast<RemoteCall>(i))),
               s.remoteCalls[i]);
  }
  out.family("quon_remote_call_failures_total", "counter", "Remote calls that failed.");
  for (int i = 0; i < kRemoteCalls; ++i) {
    out.sample("quon_remote_call_failures_total",
               With(unit, "call", ToString(static_cast<RemoteCall>(i))), s.remoteFailures[i]);
  }
  out.family("quon_remote_call_duration_seconds", "histogram",
             "Time of a remote call, answer included.");
  // Each kind gets a full set of buckets; the le label is added after unit and call.
  for (int i = 0; i < kRemoteCalls; ++i) {
    out.histogram("quon_remote_call_duration_seconds",
                  With(unit, "call", ToString(static_cast<RemoteCall>(i))), s.remoteSeconds[i]);
  }

  counter("quon_recoveries_total", "File recoveries run by this process.", s.recoveries);
  // The figures of a recovery are gauges because each new recovery replaces them and they can
  // fall. Before the first one they are 0, which quon_recoveries_total at 0 tells apart from a
  // recovery that found nothing.
  gauge("quon_recovery_duration_seconds", "Time of the last file recovery.", s.lastRecoverySeconds);
  gauge("quon_recovered_bitmaps", "Bitmaps that the last file recovery brought back.",
        static_cast<double>(s.lastRecovery.bitmaps));
  gauge("quon_recovery_failed_files", "Stored files that failed the last recovery's check.",
        static_cast<double>(s.lastRecovery.failedFiles));
  gauge("quon_recovery_validated",
        "1 when the last recovery checked recent files (the earlier run had not ended in order).",
        s.lastRecovery.validated ? 1 : 0);
  out.family("quon_reports_total", "counter",
             "Entries of the trace and error-report service, by kind.");
  // Both kinds share one family, so their sum is the number of all reports.
  out.sample("quon_reports_total", With(unit, "kind", "fatal"), s.fatalReports);
  out.sample("quon_reports_total", With(unit, "kind", "trace"), s.traces);
  counter("quon_press_pages_total", "Pages a press delivered to its sink.", s.pressPages);
  counter("quon_press_underruns_total",
          "Pages a press delivered that were not ready by their due time.", s.pressUnderruns);
  out.family("quon_press_lateness_seconds", "histogram",
             "How late a press delivered each page after its due time (0 when on time).");
  // Pages on time are in here with a lateness of 0, so they show up in every bucket from the first
  // one on and _count covers them too.
  out.histogram("quon_press_lateness_seconds", unit, s.pressLateness);
  // text() refers to a member of the local writer, so the return by value copies the string before
  // the writer is destroyed.
  return out.text();
}

}  // namespace kestrin::dovrel::quon::statistics
