/*
 * Picks the one known name that a mistyped word probably meant, or none when the choice is
 * unclear. Names are compared in lower case without leading dashes, first by edit distance and, if
 * none is near enough, by prefix. The name returned keeps its known spelling, dashes included.
 */
#include "command_line/suggestion.h"

#include <algorithm>
#include <cctype>

namespace kestrin::dovrel::quon::command_line {
namespace {

std::string Normalised(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  std::string lower(name);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Edits that turn a into b: insertions, deletions, substitutions, and swaps of neighbours.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit on top of what came before them: "sotre" to "store"
      // is 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string ClosestName(std::string_view given, const std::vector<std::string>& known) {
  const std::string wanted = Normalised(given);
  if (wanted.empty()) return "";
  const std::size_t allowed = wanted.size() <= 4 ? 1 : 2;
  std::string best;
  // One more than allowed, so only a name within the limit can become the best.
  std::size_t bestDistance = allowed + 1;
  bool tie = false;
  for (const std::string& name : known) {
    const std::size_t distance = EditDistance(wanted, Normalised(name));
    if (distance < bestDistance) {
      best = name;
      bestDistance = distance;
      tie = false;
    } else if (distance == bestDistance && name != best) {
      // Names at exactly allowed + 1 get here too while best is empty; tie is read only once best
      // is set, and setting best clears it.
      tie = true;
    }
  }
  if (!best.empty() && !tie) return best;
  // A tie ends here without trying prefixes. "sto" is two edits from "store" with one allowed, so
  // it goes on and is found as a prefix.
  if (!best.empty() || wanted.size() < 3) return "";
  std::string prefixed;
  for (const std::string& name : known) {
    if (Normalised(name).rfind(wanted, 0) != 0) continue;
    if (!prefixed.empty() && prefixed != name) return "";
    prefixed = name;
  }
  return prefixed;
}

std::string DidYouMean(std::string_view given, const std::vector<std::string>& known) {
  const std::string name = ClosestName(given, known);
  return name.empty() ? "" : " (did you mean " + name + "?)";
}

}  // namespace kestrin::dovrel::quon::command_line
