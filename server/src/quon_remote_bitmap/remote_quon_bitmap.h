#pragma once

#include "quoni/i_bitmap.h"

namespace kestrin::dovrel::quon {

// A handle on a bitmap of another RIP unit. It knows only the bitmap's description; opening it
// as a file, closing it and its release travel through the administration connection to the
// owning unit, and the file name the owning unit reports is rewritten so that this unit reaches
// the file. Every other operation is refused. No state, no lock: any thread may call it.
class RemoteQuonBitmap : public iface::quoni::IBitmap {
 public:
  explicit RemoteQuonBitmap(iface::quoni::BitmapInfo description);
  // Ends the attachment on the owning unit (once per handle).
  ~RemoteQuonBitmap() override;
  RemoteQuonBitmap(const RemoteQuonBitmap&) = delete;
  RemoteQuonBitmap& operator=(const RemoteQuonBitmap&) = delete;

  iface::quoni::BitmapInfo getInfo() override;
  iface::quoni::BitmapInfo getCompressedInfo() override;
  bool available() override;
  iface::quoni::BitmapData open(iface::quoni::OpenMode mode) override;
  iface::quoni::FileInfo openFile(iface::quoni::OpenMode mode) override;
  int createThumbnail() override;
  void closeThumbnail(const iface::quoni::ThumbnailInfo& thumbnail) override;
  void close() override;

 private:
  const iface::quoni::BitmapInfo info;
};

}  // namespace kestrin::dovrel::quon
