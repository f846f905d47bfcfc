#pragma once

// The one set-up of libpng for every PNG this program reads or writes: its structures, and its
// errors turned into text. libpng reports an error by calling the error function, which keeps
// the message and jumps (longjmp) back to the setjmp(png_jmpbuf(png())) of the caller: the frame
// that calls setjmp and the libpng calls after it holds no object with a destructor made after
// the setjmp, and no C++ exception may cross libpng's frames.

#include <png.h>

#include <cstdio>
#include <string>

namespace kestrin::dovrel::quon::libpng {

// The message of the libpng error that ended a reading or writing ("" while none did).
struct ErrorText {
  char message[256] = {};
};

// libpng's read structures of one image, their errors kept in `error` (which must outlive the
// object); warnings are dropped. The caller sets where the bytes come from. Throws
// std::runtime_error when libpng has no memory for them. One thread uses it.
class ReadStruct {
 public:
  explicit ReadStruct(ErrorText& error);
  ~ReadStruct();
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// libpng's write structures of one image, their errors kept in `error`, the bytes written to a
// stdio stream or appended to a string (both must outlive the object); warnings are dropped.
// Throws std::runtime_error when libpng has no memory for them. One thread uses it.
class WriteStruct {
 public:
  WriteStruct(ErrorText& error, std::FILE* stream);
  WriteStruct(ErrorText& error, std::string& bytes);
  ~WriteStruct();
  WriteStruct(const WriteStruct&) = delete;
  WriteStruct& operator=(const WriteStruct&) = delete;

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  explicit WriteStruct(ErrorText& error);

  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace kestrin::dovrel::quon::libpng
