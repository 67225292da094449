// Reading and replacing the deployment compose file, and editing it one
// engine writer at a time: the backend and several engine runs may work on
// the same file at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/deadline.hpp"
#include "core/result.hpp"

namespace kelv {

// The whole file as UTF-8 text; nothing when it does not exist. Failures:
// compose_read_failed with the OS error text, or "stream did not contain
// valid UTF-8".
Result<std::optional<std::string>> read_compose_text(const std::string& path);

// Replaces the content so that a failed write leaves the old content whole:
// through a temporary file in the same folder renamed over `path` (through a
// symbolic link to its target), or, where that cannot keep the file as it is
// (a folder we may not write, a file bind-mounted on its own, hard links,
// another owner, extended attributes that cannot be copied), by writing the
// file over in place and putting the old bytes back when that fails. Mode,
// owner, group and extended attributes (an access list) stay. Failures:
// compose_write_failed with the OS error text.
Result<void> replace_compose_file(const std::string& path, std::string_view content);

// Whether replace_compose_file could put new content in place now, found out
// the way it would write (a temporary file in the folder, else the file
// opened for writing) without changing the file. A missing file passes.
// Failure: compose_not_writable naming the path and the OS error text.
Result<void> check_compose_file_replaceable(const std::string& path);

// Called with the text read; returns the new text, or an error that ends the
// edit with the file as it was.
using ComposeTextEdit = std::function<Result<std::string>(const std::string& text)>;

// Edits the file under an exclusive lock (flock on the file itself, which
// every engine edit takes), waited for until `deadline` and held from the
// read to the moment the new content is in place. Just before that, the file must still be the one read (same
// file, size, modification time and bytes); when another writer changed it
// meanwhile, it is read and edited again, so the other writer's change stays.
// `before_replace` runs once per round between the edit and that check (a
// test's moment to be that other writer). An edit that gives back the text
// it was given writes nothing. Returns false, editing nothing, when the file
// does not exist. Failures: those of `edit`, of the reader
// (compose_read_failed) and of replace_compose_file, compose_lock_failed
// (also when another writer still holds the lock at `deadline`), and
// compose_write_failed when the file kept changing through every round.
Result<bool> edit_compose_file(const std::string& path, const Deadline& deadline, const ComposeTextEdit& edit,
                               const std::function<void()>& before_replace = {});

}  // namespace kelv
