#pragma once

#include <string>
#include <vector>

namespace quon_test {

// The marks of one test page, in PDF operators: CMYK rectangles, a stroked line and a line of
// text, different on every page.
inline std::string PageMarks(int page) {
  const std::string n = std::to_string(page);
  return "0.2 0.4 0." + n +
         " 0.1 k 10 10 60 30 re f\n"
         "1 0 0 0 k 80 20 " +
         std::to_string(10 + 10 * page) +
         " 40 re f\n"
         "0 0 0 1 K 2 w 5 65 m 140 " +
         std::to_string(40 + page) +
         " l S\n"
         "0 0 0 1 k BT /F1 10 Tf 20 50 Td (Page " +
         n + ") Tj ET\n";
}

// A PDF document of `pages` pages of 144 x 72 points, written as a PDF writer would: objects,
// a cross-reference table with their offsets, a trailer.
inline std::string MakePdf(int pages) {
  std::vector<std::string> objects;
  std::string kids;
  const int font = 3 + 2 * pages;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) {
    const std::string marks = PageMarks(i + 1);
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 72] /Contents " +
                      std::to_string(4 + 2 * i) + " 0 R /Resources << /Font << /F1 " +
                      std::to_string(font) + " 0 R >> >> >>");
    objects.push_back("<< /Length " + std::to_string(marks.size()) + " >>\nstream\n" + marks +
                      "endstream");
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A PostScript document of the same kind of pages.
inline std::string MakePostScript(int pages) {
  std::string ps = "%!PS-Adobe-3.0\n<< /PageSize [144 72] >> setpagedevice\n";
  for (int i = 1; i <= pages; ++i) {
    const std::string n = std::to_string(i);
    ps += "0.2 0.4 0." + n +
          " 0.1 setcmykcolor 10 10 60 30 rectfill\n"
          "0 0 0 1 setcmykcolor /Helvetica findfont 10 scalefont setfont 20 50 moveto (Page " +
          n + ") show showpage\n";
  }
  return ps;
}

}  // namespace quon_test
