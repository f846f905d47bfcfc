// A program that embeds quon and owns its server with UnitOwner: it starts the server, stores a
// bitmap through shared memory as a client, reads it back, checks the bytes and ends the server
// in order. The store and runtime directories come from QUON_STORE and QUON_RUNTIME_DIR.

#include <cstdio>
#include <cstring>
#include <string>

#include "quon/unit_owner.h"

using kestrin::dovrel::quon::UnitOwner;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::OpenMode;

int main() {
  try {
    UnitOwner owner;
    bool same = false;
    {
      BitmapInfo info;
      info.setSize(1 << 20);
      int id = 0;
      std::string unit;
      auto bitmap = owner.quon().createBitmap(info, id, unit);
      auto written = bitmap->open(OpenMode::WRITE);
      std::memset(owner.memory().address(written.getOffset(), written.getSize()), 0x5A,
                  written.getSize());
      bitmap->close();
      auto read = bitmap->open(OpenMode::READ);
      auto* bytes =
          static_cast<unsigned char*>(owner.memory().address(read.getOffset(), read.getSize()));
      same = read.getSize() == (1 << 20) && bytes[0] == 0x5A && bytes[read.getSize() - 1] == 0x5A;
      bitmap->close();
      std::printf("UnitOwner stored and read back bitmap %d of unit %s in %s: %s\n", id,
                  unit.c_str(), owner.storeDirectory().c_str(), same ? "same bytes" : "DIFFERENT");
    }
    owner.stop();
    return same ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unit_owner_example: %s\n", e.what());
    return 1;
  }
}
