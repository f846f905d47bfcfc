#pragma once

#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// What `quon print` asks Ghostscript for.
struct RenderOptions {
  std::string document;   // an absolute path of a regular file
  int resolution = 600;   // dots per inch
  int bitsPerSample = 8;  // 8: CMYK contone (pamcmyk32); 1: halftoned CMYK (pamcmyk4)
  std::string pages;      // a checked page list ("1,3,5-7", "4-"), empty for all
};

// The Ghostscript program: "gs" found in PATH. Throws std::runtime_error naming the Debian
// package when it is not installed.
std::string FindGhostscript();

// Throws UsageError unless the text is a page list: page numbers from 1 and ranges ("5-7", "4-")
// separated by commas.
void CheckPageList(const std::string& pages);

// The absolute path of a document to print, checked without blocking to be a regular file that
// starts as a PDF or PostScript document does. Throws std::runtime_error naming the path.
std::string CheckDocument(const std::string& path);

// The argument vector of a Ghostscript run (no shell: each element goes to the program as it
// is): the safe mode (-dSAFER), batch mode, the document's own output to standard error, the
// device and resolution asked for, and the raster to outputFile ("-" for standard output, or
// "/dev/null" to time the rendering alone).
std::vector<std::string> GhostscriptArguments(const std::string& program,
                                              const RenderOptions& render,
                                              const std::string& outputFile);

}  // namespace kestrin::dovrel::quon::tool
