#pragma once

#include <optional>
#include <vector>

#include "process/page_list.h"

namespace kestrin::dovrel::quon::tool {

// The pages `asked` names in a document of `documentPages` pages (all of them when nothing is
// asked), cut into at most `parts` runs of consecutive pages in document order, as even in length
// as they can be: the first runs are one page longer when the pages do not divide evenly. Each run
// is a page list that Ghostscript takes as it is. No run is empty; no pages, no runs.
// REQUIRES: parts >= 1.
std::vector<PageList> SplitPages(const std::optional<PageList>& asked, int documentPages,
                                 int parts);

}  // namespace kestrin::dovrel::quon::tool
