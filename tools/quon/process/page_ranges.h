#pragma once

#include <optional>
#include <vector>

#include "process/page_list.h"

namespace kestrin::dovrel::quon::tool {

// The pages `asked` names in a document of `documentPages` pages (all of them when nothing is
// asked), dealt to at most `parts` page lists in turn, as cards are: list i takes the pages i,
// i + parts, i + 2 x parts, ... of them (from 0), so that the lists render the document's pages
// side by side in its order. Each list is one that Ghostscript takes as it is; none is empty; no
// pages, no lists. REQUIRES: parts >= 1.
std::vector<PageList> DealPages(const std::optional<PageList>& asked, int documentPages, int parts);

}  // namespace kestrin::dovrel::quon::tool
