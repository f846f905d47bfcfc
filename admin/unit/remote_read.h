#pragma once

#include <memory>
#include <string>

#include "quoni/i_quon.h"

namespace kestrin::admin {

// One remote read of another unit's test page through a unit's IQuon: attach(id, unit),
// openFile(READ), read and check the file through the rewritten path, close, release. Returns
// a line that describes the result; throws std::runtime_error naming the bitmap and the cause.
std::string ReadRemotePage(iface::quoni::IQuon& quon, int bitmapId, const std::string& ripUnitId);

}  // namespace kestrin::admin
