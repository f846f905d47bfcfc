#include "object_factory.h"

#include "active_object.h"

namespace kestrin::iface::ao {

std::shared_ptr<IActiveObject> ObjectFactory::createActiveObject(const std::string& name) {
  return std::make_shared<ActiveObject>(name);
}

}  // namespace kestrin::iface::ao
