/*
 * Ties the life of libpng's structures to C++ objects and routes its callbacks: the error pointer
 * leads to the caller's ErrorText, the I/O pointer to the string that collects output. Both public
 * write constructors first delegate to the private one, which creates the structures, and then set
 * the destination.
 */
#include "png/libpng_structs.h"

#include <stdexcept>

namespace kestrin::dovrel::quon::libpng {
namespace {

// libpng requires that this never returns, hence the jump; a longer message is cut to 255
// characters and its terminator.
void OnError(png_structp png, png_const_charp message) {
  auto* error = static_cast<ErrorText*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// Passed in place of null, which would make libpng fall back to its stdio flush on a pointer that
// is no FILE.
void FlushNothing(png_structp) {}

}  // namespace

ReadStruct::ReadStruct(ErrorText& error) {
  png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, OnError, OnWarning);
  if (png_ == nullptr) throw std::runtime_error("PNG: cannot create the decoder");
  info_ = png_create_info_struct(png_);
  // A constructor that throws gets no destructor call, so the first structure is freed here.
  if (info_ == nullptr) {
    png_destroy_read_struct(&png_, nullptr, nullptr);
    throw std::runtime_error("PNG: cannot create the decoder");
  }
}

ReadStruct::~ReadStruct() { png_destroy_read_struct(&png_, &info_, nullptr); }

WriteStruct::WriteStruct(ErrorText& error) {
  png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnError, OnWarning);
  if (png_ == nullptr) throw std::runtime_error("cannot create the PNG encoder");
  info_ = png_create_info_struct(png_);
  if (info_ == nullptr) {
    png_destroy_write_struct(&png_, nullptr);
    throw std::runtime_error("cannot create the PNG encoder");
  }
}

WriteStruct::WriteStruct(ErrorText& error, std::FILE* stream) : WriteStruct(error) {
  png_init_io(png_, stream);
}

WriteStruct::WriteStruct(ErrorText& error, std::string& bytes) : WriteStruct(error) {
  png_set_write_fn(png_, &bytes, AppendBytes, FlushNothing);
}

WriteStruct::~WriteStruct() { png_destroy_write_struct(&png_, &info_); }

}  // namespace kestrin::dovrel::quon::libpng
