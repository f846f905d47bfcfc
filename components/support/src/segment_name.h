#pragma once

#include <string>

namespace kestrin::dovrel::quon {

// The names of the shared bitmap memory of a unit and where clients find them.
//
// A segment is named SegmentPrefixFor(runtimeDirectory, ripUnitId) + "." + 16 random hex digits,
// so another local user cannot create the name first. The name is published in the unit's
// private runtime directory (a file of mode 0600 that only the owner of the directory can
// write), where a client with the same settings reads it. Thread-safe.

// "/quon.<unit>.<hash>": <unit> is the RIP unit id reduced to letters, digits, '_' and '-' (at
// most 32 of them); <hash> is 16 hex digits of the canonical runtime directory and the unaltered
// RIP unit id.
std::string SegmentPrefixFor(const std::string& runtimeDirectory, const std::string& ripUnitId);

// The prefix followed by "." and 16 hex digits from the kernel's random source.
std::string NewSegmentName(const std::string& prefix);

// Publishes the name in the runtime directory (replacing what was there, atomically). Throws
// std::runtime_error / std::system_error naming the directory when it cannot.
void PublishSegmentName(const std::string& runtimeDirectory, const std::string& ripUnitId,
                        const std::string& name);

// The name published for the unit, when it has the unit's prefix and is a file of this user;
// empty otherwise. Never throws, never blocks.
std::string PublishedSegmentName(const std::string& runtimeDirectory, const std::string& ripUnitId);

// Removes the published name when it is still `name`. Never throws.
void WithdrawSegmentName(const std::string& runtimeDirectory, const std::string& ripUnitId,
                         const std::string& name);

}  // namespace kestrin::dovrel::quon
