// The engine's commands: one static table of (group, verb) rows from which
// dispatch and the usage text are made.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

using CommandHandler = Result<std::string> (*)(const Options& options);

enum class Arity {
  WithOptions,  // words 3.. are handed over as options
  ExactlyTwo,   // taken only when no third word follows
};

struct CommandRow {
  std::string_view group;
  std::string_view verb;
  CommandHandler handler;  // null: not built yet
  Arity arity;
  // In the usage text the row shows only its verb, after the previous row of
  // the same group.
  bool usage_verb_only;
};

std::span<const CommandRow> command_table();
std::string usage_text();
const CommandRow* find_command(std::string_view group, std::string_view verb);

// Picks the handler for the command words (group, verb, options...) and runs it.
Result<std::string> dispatch(const std::vector<std::string>& words);

// Runs `body`; an exception that escapes it becomes a failure: out_of_memory
// for std::bad_alloc, internal_error with the exception's text otherwise.
Result<std::string> run_guarded(const std::function<Result<std::string>()>& body);

// The program: dispatch, print the envelope, return the exit status.
int engine_main(int argc, char** argv);

}  // namespace kelv
