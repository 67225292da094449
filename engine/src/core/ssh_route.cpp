/*
 * Works out the ProxyCommand text that leads to a destination through its jump hosts. route_to
 * asks the reader for one target's configuration, splits the last host off its ProxyJump value,
 * calls itself for that host and wraps the answer in a further ssh command. The recursion runs
 * from the destination back towards the engine, so the innermost command belongs to the host
 * contacted first. The reader is a parameter; ssh_config_reader supplies the one that runs `ssh
 * -G` and hands its output to parse_ssh_effective_config.
 */
#include "core/ssh_route.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "core/process.hpp"
#include "core/shell_quote.hpp"

namespace kelv {

namespace {

// `ssh -G` connects nowhere; only a "Match exec" of the user's could keep it.
// A caller's shorter limit comes first.
constexpr std::uint64_t kSshConfigReadLimitSecs = 30;

// Empty text is refused too, so a missing port number never counts as a number.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ssh expands %-tokens in a ProxyCommand before its shell sees it: every "%"
// written twice comes out once, and nothing of a host name is a token.
std::string percent_doubled(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

void append_words(std::vector<std::string>& to, const std::vector<std::string>& words) {
  to.insert(to.end(), words.begin(), words.end());
}

// How one host of a route is reached: directly (or by a ProxyCommand of the
// user's), as ssh would reach it (its configuration refused), or through
// the command text of the hop before it.
struct RouteStep {
  enum class Kind { direct, as_ssh_would, through_hop };
  Kind kind = Kind::direct;
  std::string command;
};

// With ProxyJump "a,b" on the node, the first call splits off b and recurses with "-J a -- b";
// that call finds a and recurses with "-- a", which is direct if a has no ProxyJump. Unwinding
// gives an ssh to a, nested as the ProxyCommand of an ssh to b. `node` stays the original
// destination throughout and serves only the error message, while `target` changes with each hop.
Result<RouteStep> route_to(const std::vector<std::string>& session_options, const std::vector<std::string>& target,
                           const SshConfigReader& read_config, std::string_view node, std::size_t hops_so_far) {
  std::vector<std::string> words = session_options;
  append_words(words, target);
  KELV_TRY(auto config, read_config(words));
  if (!config) return RouteStep{RouteStep::Kind::as_ssh_would, {}};
  if (!config->proxy_jump) return RouteStep{};
  const std::string& destination = target.back();
  const auto unreadable = [&] {
    return EngineError::make("ssh_route_unresolved", "ssh configuration for " + destination +
                                                         " names a jump host that cannot be read: " +
                                                         *config->proxy_jump);
  };
  auto split = split_proxy_jump(*config->proxy_jump);
  // Host name and port both go into the "-W" argument below, so a configuration lacking either
  // cannot be routed.
  if (!split || config->hostname.empty() || !all_digits(config->port)) return unreadable();
  // ssh fills in the tokens after the split, each part with the values of
  // this destination; the hops before the last get theirs filled in here
  // too, as ssh hands them on to the last hop's ssh.
  const std::string_view destination_host = std::string_view(destination).substr(destination.rfind('@') + 1);
  for (std::string* part : {&split->before, &split->last.host}) {
    auto expanded = expand_proxy_jump_tokens(*part, *config, destination_host);
    if (!expanded) return unreadable();
    *part = std::move(*expanded);
  }
  // The port needs no expansion: split_proxy_jump has already accepted it as digits only.
  if (split->last.user) {
    auto expanded = expand_proxy_jump_tokens(*split->last.user, *config, destination_host);
    if (!expanded) return unreadable();
    split->last.user = std::move(*expanded);
  }
  // The node itself starts at 0, so an eighth hop passes (7 + 1 = 8) and a ninth is refused.
  // Testing before the recursive call is what ends a configuration that loops.
  if (hops_so_far + 1 > kMaxSshJumpHops) {
    return EngineError::make("ssh_route_unresolved", "ssh configuration for " + std::string(node) +
                                                         " passes more than " + std::to_string(kMaxSshJumpHops) +
                                                         " jump hosts");
  }

  // These words go into both the configuration query and the final command, so that the route is
  // read for the same user and port that the hop is then reached with. "-J" joins the query alone,
  // since the command normally gets a ProxyCommand in its place.
  std::vector<std::string> hop_words;
  if (split->last.user) append_words(hop_words, {"-l", *split->last.user});
  if (split->last.port) append_words(hop_words, {"-p", *split->last.port});
  std::vector<std::string> hop_target = hop_words;
  if (!split->before.empty()) append_words(hop_target, {"-J", split->before});
  append_words(hop_target, {"--", split->last.host});
  KELV_TRY(const RouteStep to_hop, route_to(session_options, hop_target, read_config, node, hops_so_far + 1));

  std::vector<std::string> command{"ssh"};
  append_words(command, session_options);
  append_words(command, hop_words);
  switch (to_hop.kind) {
    case RouteStep::Kind::through_hop:
      append_words(command, {"-o", "ProxyUseFdpass=no", "-o", "ProxyCommand=" + to_hop.command});
      break;
    // There is no command text for a hop whose configuration was refused, so the earlier hosts go
    // back in as "-J".
    case RouteStep::Kind::as_ssh_would:
      if (!split->before.empty()) append_words(command, {"-J", split->before});
      break;
    case RouteStep::Kind::direct:
      break;
  }
  // The brackets keep the colons of an IPv6 address apart from the port: ::1 and 22 give [::1]:22.
  append_words(command, {"-W", "[" + config->hostname + "]:" + config->port, "--", split->last.host});
  // Doubling comes after quoting because ssh undoes it before the shell reads the quotes. Each
  // level adds its own layer: a "%" in the innermost command is "%%" there and "%%%%" one level
  // out, and each ssh on the way takes one layer off.
  return RouteStep{RouteStep::Kind::through_hop, percent_doubled(shell_join(command))};
}

}  // namespace

SshEffectiveConfig parse_ssh_effective_config(std::string_view text) {
  SshEffectiveConfig config;
  // Plain strings cannot show whether they were set, so these flags make the first line count even
  // when its value is empty; the optional fields need no flag.
  bool have_hostname = false;
  bool have_port = false;
  bool have_user = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed: the rest of the text is taken as the line and
    // the loop then ends.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (key == "hostname" && !have_hostname) {
      config.hostname = value;
      have_hostname = true;
    } else if (key == "port" && !have_port) {
      config.port = value;
      have_port = true;
    } else if (key == "proxyjump" && !config.proxy_jump) {
      config.proxy_jump = std::string(value);
    } else if (key == "user" && !have_user) {
      config.user = value;
      have_user = true;
    } else if (key == "hostkeyalias" && !config.host_key_alias) {
      config.host_key_alias = std::string(value);
    }
  }
  return config;
}

// The text is scanned once and inserted values are not scanned again, so "%%h" yields a literal
// "%h".
std::optional<std::string> expand_proxy_jump_tokens(std::string_view text, const SshEffectiveConfig& config,
                                                    std::string_view destination_host) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '%': out += '%'; break;
      case 'h': out += config.hostname; break;
      case 'p': out += config.port; break;
      case 'r': out += config.user; break;
      case 'n': out += destination_host; break;
      case 'k': out += config.host_key_alias ? std::string_view(*config.host_key_alias) : destination_host; break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::optional<SshJumpSplit> split_proxy_jump(std::string_view value) {
  SshJumpSplit split;
  const std::size_t comma = value.rfind(',');
  std::string_view last = value;
  if (comma != std::string_view::npos) {
    split.before = value.substr(0, comma);
    last = value.substr(comma + 1);
    // A list that starts with its only comma, such as ",b", has an empty hop before the last.
    if (split.before.empty()) return std::nullopt;
  }
  if (last.starts_with("ssh://")) {
    last.remove_prefix(6);
    if (last.ends_with('/')) last.remove_suffix(1);
  }
  // Searching from the right lets a user name hold an "@": "x@y@host" is user "x@y".
  const std::size_t at = last.rfind('@');
  if (at != std::string_view::npos) {
    if (at == 0) return std::nullopt;
    split.last.user = std::string(last.substr(0, at));
    last.remove_prefix(at + 1);
  }
  std::string_view port;
  bool has_port = false;
  if (last.starts_with('[')) {
    const std::size_t close = last.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    split.last.host = last.substr(1, close - 1);
    const std::string_view rest = last.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    // An address with colons but no brackets does not get through: "::1" leaves an empty host, and
    // "fe80::1" leaves ":1" as a port that is not all digits.
    const std::size_t colon = last.find(':');
    split.last.host = last.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = last.substr(colon + 1);
      has_port = true;
    }
  }
  if (split.last.host.empty()) return std::nullopt;
  // has_port tells "host:" from "host", as the port text is empty in both; the first is refused
  // and the second has no port.
  if (has_port) {
    if (!all_digits(port)) return std::nullopt;
    split.last.port = std::string(port);
  }
  return split;
}

Result<std::optional<std::string>> ssh_jump_proxy_command(const std::vector<std::string>& session_options,
                                                          const std::vector<std::string>& target,
                                                          const SshConfigReader& read_config) {
  KELV_TRY(const RouteStep step, route_to(session_options, target, read_config, target.empty() ? "" : target.back(), 0));
  // Both other kinds give nothing, so the caller runs its line unchanged; when the configuration
  // was refused, the session then fails with ssh's own message.
  if (step.kind != RouteStep::Kind::through_hop) return std::optional<std::string>{};
  return std::optional<std::string>{step.command};
}

// The code is copied into a string because the returned reader outlives this call and perhaps the
// text behind the view.
SshConfigReader ssh_config_reader(std::string_view spawn_error_code, const Deadline& deadline) {
  return [code = std::string(spawn_error_code),
          deadline](const std::vector<std::string>& words) -> Result<std::optional<SshEffectiveConfig>> {
    const std::string destination = words.empty() ? std::string() : words.back();
    const auto out_of_time = [&] {
      return EngineError::make(std::string(kSshRouteOutOfTime),
                               "the time ran out while the ssh configuration for " + destination + " was read");
    };
    // Tested on each call, so a route of several hops starts no further read once the time is
    // gone.
    if (deadline.passed()) return out_of_time();
    std::vector<std::string> args{"-G"};
    append_words(args, words);
    RunOptions limited;
    limited.time_limit = deadline.within(std::chrono::seconds(kSshConfigReadLimitSecs));
    KELV_TRY(const auto run, run_capture(Command("ssh", std::move(args)), code, limited));
    if (run.timed_out) {
      // Either limit may have stopped the run. The caller's deadline yields the code that
      // run_ssh_within turns into a time-out; otherwise the fixed limit was reached, which is an
      // error of its own.
      if (deadline.passed()) return out_of_time();
      return EngineError::make("ssh_route_unresolved", "reading the ssh configuration for " + destination +
                                                           " took longer than " +
                                                           std::to_string(kSshConfigReadLimitSecs) + " s");
    }
    // A refusal by ssh is an empty value rather than an error, and route_to turns it into
    // as_ssh_would.
    if (run.exit_code != 0) return std::optional<SshEffectiveConfig>{};
    return std::optional<SshEffectiveConfig>{parse_ssh_effective_config(run.stdout_bytes)};
  };
}

}  // namespace kelv
