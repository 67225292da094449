// What a child program holds open, as `ls -l /proc/self/fd/` run as (or by)
// that child shows it.
#pragma once

#include <set>
#include <string>

namespace kelv::testing {

// The descriptor numbers of an `ls -l /proc/self/fd/` listing, without the
// one ls itself opens to read the directory (it links to "/proc/<pid>/fd").
std::set<int> listed_descriptors(const std::string& ls_long_output);

}  // namespace kelv::testing
