#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process/page_list.h"

namespace kestrin::dovrel::quon::tool {

class GhostscriptSandbox;

enum class DocumentKind { PDF, POSTSCRIPT };

// A document to print: the canonical path of a regular file (no link in it) and what it is.
struct Document {
  std::string path;
  DocumentKind kind = DocumentKind::PDF;
};

// What `quon print` asks Ghostscript for.
struct RenderOptions {
  int resolution = 600;           // dots per inch
  int bitsPerSample = 8;          // 8: CMYK contone (pamcmyk32); 1: halftoned CMYK (bitcmyk)
  std::optional<PageList> pages;  // none: all
};

// The Ghostscript program: "gs" found in PATH. Throws std::runtime_error naming the Debian
// package when it is not installed.
std::string FindGhostscript();

// The document to print, checked without blocking to be a regular file that starts as a PDF or
// PostScript document does. Throws std::runtime_error naming the path.
Document CheckDocument(const std::string& path);

// Ghostscript's options for rendering the sandbox's document (no shell: each element goes to
// the program as it is): batch mode, the document's own output to standard error, the device and
// resolution asked for, and the raster to standard output. For 1 bit, the packed bitcmyk device,
// which writes no header: before each page it transmits, Ghostscript writes a line to standard
// error, "MARKER WIDTH HEIGHT", the page's size in pixels as the device has it.
std::vector<std::string> RenderArguments(const RenderOptions& render,
                                         const GhostscriptSandbox& sandbox,
                                         const std::string& marker);

// The number of pages Ghostscript finds in a PDF document, asked of it in the sandbox, or
// nothing, with the reasons it gave in `messages`, when it cannot tell (a damaged file).
std::optional<int> PdfPageCount(const GhostscriptSandbox& sandbox, std::string& messages);

}  // namespace kestrin::dovrel::quon::tool
