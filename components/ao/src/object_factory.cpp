/*
 * Connects the process-wide factory slot to a default factory whose active objects each start a
 * thread.
 */
#include "object_factory.h"

#include "active_object.h"

namespace kestrin::iface::ao {

std::shared_ptr<IActiveObject> ObjectFactory::createActiveObject(const std::string& name) {
  return std::make_shared<ActiveObject>(name);
}

IObjectFactory::Handle IObjectFactory::GetObjectFactory() { return Provider().get(); }

platform::ServiceSlot<IObjectFactory::Handle>& IObjectFactory::Provider() {
  // Built on the first call, so it is ready even during static initialization elsewhere.
  static platform::ServiceSlot<Handle> slot(std::make_shared<ObjectFactory>());
  return slot;
}

}  // namespace kestrin::iface::ao
