/*
 * Turns options into docker command lines, runs them through run_capture and writes each result by
 * hand as JSON text. A docker that runs but exits non-zero is still an ok result: its exit code
 * and stderr travel in the JSON, and an error result is left for refused options or a run that
 * could not be made. Container, image, network and service names pass a word check before any
 * process starts. The two compose commands share compose_command, which looks at the project
 * directory and the compose file before docker does.
 */
#include "host/docker_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/docker_words.hpp"
#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/text_file.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

// The bar is the mark docker_inspect_command splits at. A container without a health check has no
// Health in its state, so the template tests for it first; the output is then, for example,
// "running|healthy" or "exited|unknown".
constexpr const char* kStateTemplate =
    "{{.State.Status}}|{{if .State.Health}}{{.State.Health.Status}}{{else}}unknown{{end}}";

// An option given with an empty value counts as not given, so an empty --project-dir sets no
// working directory and skips the directory check, and an empty --service adds no word to the
// command.
std::optional<std::string> non_empty_arg(const Options& options, std::string_view name) {
  auto value = arg_value(options, name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// A compose run: the compose file, then the caller's words; a given project
// directory becomes docker's working directory. A directory that is not
// there is the caller's mistake, not a docker that cannot be started; so is
// a compose file that is not a regular file of at most 64 MiB.
Result<Command> compose_command(const std::string& compose_file, const std::optional<std::string>& project_dir,
                                const std::vector<std::string>& words) {
  if (project_dir) {
    struct stat info {};
    if (::stat(project_dir->c_str(), &info) != 0) {
      // Other stat failures, such as EACCES, do not end the command here; the file check below and
      // docker itself then meet the path.
      if (errno == ENOENT || errno == ENOTDIR) {
        return EngineError::make("invalid_project_dir", "project directory does not exist: " + *project_dir);
      }
    } else if (!S_ISDIR(info.st_mode)) {
      return EngineError::make("invalid_project_dir", "project directory is not a directory: " + *project_dir);
    }
  }
  // docker compose would wait on a FIFO or read a device without end; it
  // reads a relative path from its working directory.
  const std::string seen_path =
      project_dir && !compose_file.empty() && compose_file.front() != '/' ? *project_dir + "/" + compose_file
                                                                          : compose_file;
  // With project directory "app" and compose file "x.yml" the path checked is "app/x.yml", while
  // docker still gets "x.yml" below: it runs inside "app", so the joined path would make it look
  // for "app/app/x.yml". An absolute compose file is checked as given.
  KELV_CHECK(check_text_file_kind(seen_path, "compose_read_failed"));
  Command command("docker", {"compose", "-f", compose_file});
  command.args.insert(command.args.end(), words.begin(), words.end());
  command.cwd = project_dir;
  return command;
}

// A docker line that is one JSON object (its bytes kept as they are).
bool is_json_object_line(const std::string& line) {
  // The byte test comes first, so plain text lines never reach the parser. It needs a line already
  // trimmed: a trailing blank or carriage return would make the last byte something other than the
  // brace.
  if (line.empty() || line.front() != '{' || line.back() != '}') return false;
  auto parsed = parse_json_text(line, "invalid_row");
  return parsed.ok() && parsed->is_object();
}

// image-exists and network-exists: presence is docker's exit code 0.
Result<std::string> presence_result(std::string_view key, const std::string& value,
                                    std::vector<std::string> words) {
  // Only a run that could not be made is an error here. Every non-zero exit gives "exists" false,
  // whatever the cause, so exit_code and stderr are passed on for the caller to tell an absent
  // object from a docker that failed otherwise.
  KELV_TRY(auto run, run_capture(Command("docker", std::move(words)), "docker_unavailable"));
  return "{\"" + std::string(key) + "\":" + json_str(value) + ",\"exists\":" + (run.success() ? "true" : "false") +
         ",\"exit_code\":" + std::to_string(run.exit_code) + ",\"stderr\":" + json_str(decoded_trimmed(run.stderr_bytes)) +
         "}";
}

}  // namespace

// Reports a container's state and health. A container docker does not find is a normal answer with
// "exists" false, taken from the exit code and not from the text.
Result<std::string> docker_inspect_command(const Options& options) {
  KELV_TRY(const std::string name, require_arg(options, "--name"));
  KELV_CHECK(check_container_name_word(name));
  KELV_TRY(auto run, run_capture(Command("docker", {"inspect", name, "--format", kStateTemplate}),
                                 "docker_unavailable"));
  const std::string text = decoded_trimmed(run.stdout_bytes);
  // Text without a bar is taken whole as the state, so empty output from a failed inspect gives
  // state "" and health "unknown". "running|healthy" is cut at its first bar into "running" and
  // "healthy".
  std::string state = text;
  std::string health;
  if (auto bar = text.find('|'); bar != std::string::npos) {
    state = trim_unicode(std::string_view(text).substr(0, bar));
    health = trim_unicode(std::string_view(text).substr(bar + 1));
  }
  // Covers both a missing bar and nothing after it, so "health" is never an empty string.
  if (health.empty()) health = "unknown";
  return "{\"name\":" + json_str(name) + ",\"exists\":" + (run.success() ? "true" : "false") +
         ",\"state\":" + json_str(state) + ",\"health\":" + json_str(health) +
         ",\"exit_code\":" + std::to_string(run.exit_code) + ",\"stderr\":" + json_str(decoded_trimmed(run.stderr_bytes)) +
         "}";
}

Result<std::string> docker_image_exists_command(const Options& options) {
  KELV_TRY(const std::string image, require_arg(options, "--image"));
  KELV_CHECK(check_image_word(image));
  // "image inspect" and not plain "inspect", which would also find a container or another object
  // of the same name.
  return presence_result("image", image, {"image", "inspect", image});
}

Result<std::string> docker_network_exists_command(const Options& options) {
  KELV_TRY(const std::string name, require_arg(options, "--name"));
  KELV_CHECK(check_network_word(name));
  // The "network" word keeps the lookup to networks, so a container of that name does not count.
  return presence_result("name", name, {"network", "inspect", name});
}

// Lists a compose project's containers, or those of one service. The exit code is reported and not
// judged, so a failed run normally shows as empty "rows" beside a non-zero exit_code.
Result<std::string> docker_ps_command(const Options& options) {
  const std::string compose_file = arg_value(options, "--compose-file").value_or(kDefaultInfraComposeFile);
  const auto project_dir = non_empty_arg(options, "--project-dir");
  const auto service = non_empty_arg(options, "--service");
  std::vector<std::string> words{"ps"};
  if (service) {
    KELV_CHECK(check_compose_service_word(*service));
    words.push_back(*service);
  }
  words.insert(words.end(), {"--format", "json"});
  KELV_TRY(const Command command, compose_command(compose_file, project_dir, words));
  KELV_TRY(auto run, run_capture(command, "docker_compose_unavailable"));

  std::string rows = "[";
  bool first = true;
  for (const std::string& line : split_lines(utf8_lossy(run.stdout_bytes))) {
    const std::string row = trim_unicode(line);
    // Rows are joined into the output unescaped, so each must be a complete JSON object by itself;
    // one warning line let through would spoil the whole answer.
    if (!is_json_object_line(row)) continue;
    // The comma depends on the rows accepted so far, not on the line number, because skipped lines
    // may come before the first row.
    if (!first) rows.push_back(',');
    first = false;
    rows += row;
  }
  rows.push_back(']');
  return "{\"compose_file\":" + json_str(compose_file) + ",\"compose_project_dir\":" + json_opt_str(project_dir) +
         ",\"service\":" + json_opt_str(service) + ",\"exit_code\":" + std::to_string(run.exit_code) +
         ",\"stderr\":" + json_str(decoded_trimmed(run.stderr_bytes)) + ",\"rows\":" + rows + "}";
}

// Hands everything after the first "--" to docker compose unchanged; a second "--" among those
// words is passed on as one of them.
Result<std::string> docker_compose_command(const Options& options) {
  const auto separator = std::find(options.begin(), options.end(), "--");
  // The end test must stay first: stepping past end() is undefined, and the short circuit prevents
  // it. The second half refuses a "--" with nothing behind it.
  if (separator == options.end() || separator + 1 == options.end()) {
    return EngineError::make("missing_compose_args", "docker compose command requires arguments after --");
  }
  const std::vector<std::string> args(separator + 1, options.end());
  const std::string compose_file = arg_value(options, "--compose-file").value_or(kDefaultInfraComposeFile);
  const auto project_dir = non_empty_arg(options, "--project-dir");
  KELV_TRY(const Command command, compose_command(compose_file, project_dir, args));
  KELV_TRY(auto run, run_capture(command, "docker_compose_unavailable"));
  // Both streams are written untrimmed, unlike in the other commands here, so leading and trailing
  // white space of the compose output is kept.
  return "{\"compose_file\":" + json_str(compose_file) + ",\"compose_project_dir\":" + json_opt_str(project_dir) +
         ",\"args\":" + json_string_array(args) + ",\"exit_code\":" + std::to_string(run.exit_code) +
         ",\"stdout\":" + json_str(utf8_lossy(run.stdout_bytes)) + ",\"stderr\":" + json_str(utf8_lossy(run.stderr_bytes)) +
         "}";
}

}  // namespace kelv
