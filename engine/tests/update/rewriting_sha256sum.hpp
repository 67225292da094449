// A `sha256sum` that digests its standard input as the real one does, and
// then rewrites the update file in place (the same inode, by the path the
// test gave) with other bytes before it exits: the caller of an update
// command whose file someone else can write, at the worst moment.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace kelv::testing {

// Puts the stand-in at <bin>/sha256sum: it reads its input, prints
// "<digest>  -", then writes the bytes of `replacement` over `target` (opened
// for writing without truncation, cut to the new length afterwards) and
// records "rewritten" in <target>.rewrites.
inline void write_rewriting_sha256sum(const std::filesystem::path& bin,
                                      const std::filesystem::path& target,
                                      const std::filesystem::path& replacement) {
  namespace fs = std::filesystem;
  fs::create_directories(bin);
  write_file(bin / "sha256sum",
             "#!/usr/bin/python3\n"
             "import hashlib, os, sys\n"
             "digest = hashlib.sha256(sys.stdin.buffer.read()).hexdigest()\n"
             "sys.stdout.write(digest + '  -\\n')\n"
             "sys.stdout.flush()\n"
             "target, replacement = " +
                 nlohmann::json(target.string()).dump() + ", " +
                 nlohmann::json(replacement.string()).dump() +
                 "\n"
                 "data = open(replacement, 'rb').read()\n"
                 "fd = os.open(target, os.O_WRONLY)\n"
                 "os.write(fd, data)\n"
                 "os.ftruncate(fd, len(data))\n"
                 "os.close(fd)\n"
                 "with open(target + '.rewrites', 'a') as log:\n"
                 "    log.write('rewritten\\n')\n");
  fs::permissions(bin / "sha256sum", fs::perms::owner_all);
}

}  // namespace kelv::testing
