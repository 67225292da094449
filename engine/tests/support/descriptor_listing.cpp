/*
 * Picks the number before the arrow from each line that has one: "0 -> /dev/null" gives 0, while
 * "3 -> /proc/42/fd" is left out as the listing's own handle.
 */
#include "support/descriptor_listing.hpp"

#include <regex>
#include <sstream>

namespace kelv::testing {

std::set<int> listed_descriptors(const std::string& ls_long_output) {
  static const std::regex entry(R"(\s(\d+) -> (.*)$)");
  static const std::regex own_listing(R"(^/proc/\d+/fd$)");
  std::set<int> fds;
  std::istringstream lines(ls_long_output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, entry)) continue;
    if (std::regex_match(match[2].str(), own_listing)) continue;
    fds.insert(std::stoi(match[1].str()));
  }
  return fds;
}

}  // namespace kelv::testing
