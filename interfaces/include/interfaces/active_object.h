#pragma once

#include <memory>

#include "ao/i_active_object.h"
#include "wem/report.h"

namespace kestrin::iface::ao {

// Data that may only be touched while the calling thread holds the lock of an active object.
//
// get() checks that: without an active object, or when the calling thread does not hold its lock,
// it makes a fatal report and still returns the data, so the caller goes on. Outer itself holds no
// lock; REQUIRES for get(): the calling thread holds activeObject's lock
// (IActiveObject::scoped_lock).
template <typename T>
class Outer {
 public:
  // Keeps a copy of the handle; the data is value-initialised.
  explicit Outer(std::shared_ptr<IActiveObject> guard) : activeObject(guard) {}
  Outer(const Outer&) = delete;
  Outer& operator=(const Outer&) = delete;

  T& get() {
    if (!activeObject) {
      WEM_REPORT_IN(kReport, kOperation, "The outer data is not associated with an active object.");
    } else if (!activeObject->isLocked()) {
      WEM_REPORT_IN(kReport, kOperation,
                    "The active object must be locked to access its outer data.");
    }
    return data;
  }

 private:
  // The operation named in the reports: the same for every T.
  static constexpr const char* kOperation = "kestrin::iface::ao::Outer::get";
  static constexpr wem::ReportTag kReport{"QUON", 1, 11504};

  std::shared_ptr<IActiveObject> activeObject;
  T data{};
};

}  // namespace kestrin::iface::ao
