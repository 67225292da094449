// A node step run for the engine of another host: the launcher words sent
// over ssh, ending with "--end-with-stdin". The calling engine holds this
// process's standard input open for as long as it waits for the step; when
// it gives up (its limit, a signal, its own end, however it ends), ssh goes
// and the input reaches its end. There is no terminal, so no hang-up comes:
// the end of the input is the only news the node gets.
//
// The process splits in two. The worker runs the command as usual, its
// standard input on the null device. The guard watches the input, the
// worker and its own ending signals (TERM, INT, HUP, QUIT); when the input
// ends or a signal comes while the worker runs, it terminates the worker
// (whose children end with it), removes the container named by "--name",
// and only then exits. While the step runs, the guard holds the step's lock
// on the node (`node_step_lock_shell_path`), holding its pid: a removal of
// that container on the node first asks the holder to end and waits for it,
// so that no container appears after the removal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelv {

inline constexpr std::string_view kEndWithStdinFlag = "--end-with-stdin";

// True when one option word (after the group and the verb) is the flag.
bool wants_end_with_stdin(const std::vector<std::string>& words);

// Nothing in the worker, which goes on to run the words; in the guard, the
// exit status the process ends with (the worker's own when it ended by
// itself). Nothing either when the split cannot be made: the words then run
// unguarded.
std::optional<int> run_node_step_guard(const std::vector<std::string>& words);

// The step's lock of the container `name`, as a word of a node's shell:
// "$HOME"/.cache/kelvm-node-steps/NAME.lock, the name through shell_quote.
std::string node_step_lock_shell_path(const std::string& name);

}  // namespace kelv
