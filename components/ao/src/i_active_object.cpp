// The factory that the server's active objects come from, replaceable through Provider().
#include "ao/i_active_object.h"

#include "object_factory.h"

namespace kestrin::iface::ao {

IObjectFactory::Handle IObjectFactory::GetObjectFactory() { return Provider().get(); }

platform::ServiceSlot<IObjectFactory::Handle>& IObjectFactory::Provider() {
  static platform::ServiceSlot<Handle> slot(std::make_shared<ObjectFactory>());
  return slot;
}

}  // namespace kestrin::iface::ao
