/*
 * Attaches a bitmap of another unit, opens its file for reading and has CheckTestPage compare it
 * with the expected test page. The bitmap is closed on success and on failure alike.
 */
#include "remote_read.h"

#include <stdexcept>

#include "page_check.h"

namespace kestrin::admin {

std::string ReadRemotePage(iface::quoni::IQuon& quon, int bitmapId, const std::string& ripUnitId) {
  std::string name = "bitmap " + std::to_string(bitmapId) + " of RIP unit " + ripUnitId;
  std::shared_ptr<iface::quoni::IBitmap> bitmap = quon.attach(bitmapId, ripUnitId);
  if (!bitmap) throw std::runtime_error(name + " does not exist");
  iface::quoni::BitmapInfo info = bitmap->getInfo();
  iface::quoni::FileInfo file = bitmap->openFile(iface::quoni::OpenMode::READ);
  std::string problem;
  try {
    problem = CheckTestPage(file, info);
  } catch (...) {
    // Balances openFile when the check throws; the reference itself goes as the stack unwinds.
    bitmap->close();
    throw;
  }
  bitmap->close();
  bitmap.reset();  // the release
  // Thrown only now, so that a page that differs is closed and released just like a good one.
  if (!problem.empty()) throw std::runtime_error(name + ": " + problem);
  return "checked " + name + ": " + std::to_string(info.getWidth()) + "x" +
         std::to_string(info.getHeight()) + "x" + std::to_string(info.getSeparations()) + ", " +
         std::to_string(info.getSize()) + " bytes, read from " + file.getFileName();
}

}  // namespace kestrin::admin
