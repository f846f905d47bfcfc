// IActiveObject::scoped_lock: takes and gives back an active object's recursive lock.
#include <stdexcept>
#include <utility>

#include "ao/i_active_object.h"

namespace kestrin::iface::ao {

IActiveObject::scoped_lock::scoped_lock(std::shared_ptr<IActiveObject> activeObject)
    : activeObject_(std::move(activeObject)) {
  // Checked before lock() dereferences the pointer; as the constructor throws, the destructor
  // never runs.
  if (!activeObject_) {
    throw std::invalid_argument("IActiveObject::scoped_lock: no active object to lock");
  }
  lock();
}

IActiveObject::scoped_lock::~scoped_lock() { unlock(); }

void IActiveObject::scoped_lock::lock() {
  if (locked_) return;
  activeObject_->lockObject();
  // Set only after lockObject() has returned, so if that throws there is nothing to give back. The
  // flag also limits one scoped_lock to a single level of the recursive lock.
  locked_ = true;
}

void IActiveObject::scoped_lock::unlock() {
  if (!locked_) return;
  locked_ = false;
  activeObject_->unlockObject();
}

}  // namespace kestrin::iface::ao
