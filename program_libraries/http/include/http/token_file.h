#pragma once

#include <string>

namespace kestrin::dovrel::quon::http {

// Reads the bearer token of a token file: its first line, without the line's end ("\n" or
// "\r\n": a file written on another system reads the same). The token is at least 16 bytes,
// no control byte among them and no space at either end. The file (or the file a link names)
// must be a regular file of at most 64 KiB that belongs to this user and grants nothing to group
// or others. Never blocks on the open. Throws
// std::runtime_error naming the file and the cause; the message never shows the token.
std::string ReadTokenFile(const std::string& path);

}  // namespace kestrin::dovrel::quon::http
