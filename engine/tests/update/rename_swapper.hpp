// A process that keeps swapping what a path names between two files, each
// put in place by an atomic rename, for as long as the value lives: the
// caller of an update command racing someone who can write the directory.
// It pauses a fifth of a millisecond after each swap: still dozens of swaps
// within each run of a command, without taking a whole core from the tests
// beside it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/process.hpp"
#include "core/unique_fd.hpp"

namespace kelv::testing {

class RenameSwapper {
 public:
  // `path` names `first` and `second` in turn (hard links made beside it).
  // Returns once the first swap is done; started() is false when the
  // swapper did not report within 30 s.
  RenameSwapper(const std::filesystem::path& path, const std::filesystem::path& first,
                const std::filesystem::path& second) {
    const std::filesystem::path fifo = path.string() + ".swapping";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return;
    // Open for reading and writing: the swapper's open never waits for us.
    UniqueFd ready(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    const char* script =
        "import os, sys, time\n"
        "path, fifo, files = sys.argv[1], sys.argv[2], sys.argv[3:]\n"
        "spare = path + '.next'\n"
        "turn = 0\n"
        "reported = False\n"
        "while True:\n"
        "    os.link(files[turn], spare)\n"
        "    os.rename(spare, path)\n"
        "    turn = 1 - turn\n"
        "    time.sleep(0.0002)\n"
        "    if not reported:\n"
        "        with open(fifo, 'w') as f:\n"
        "            f.write('swapping\\n')\n"
        "        reported = True\n";
    SpawnOptions options;
    options.stdout_mode = ChildStream::Null;
    options.stderr_mode = ChildStream::Null;
    auto child = spawn_process(Command("/usr/bin/python3", {"-c", script, path.string(),
                                                            fifo.string(), first.string(),
                                                            second.string()}),
                               options, "spawn_failed");
    if (!child.ok() || !ready) return;
    child_ = std::move(*child);
    pollfd event{ready.get(), POLLIN, 0};
    started_ = ::poll(&event, 1, 30000) == 1;
  }

  bool started() const { return started_; }

  // The swapper is killed and reaped with the value (ChildProcess).

 private:
  ChildProcess child_;
  bool started_ = false;
};

}  // namespace kelv::testing
