#include "core/ssh_route.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace kelv {
namespace {

using Words = std::vector<std::string>;

const Words kOptions{"-o", "BatchMode=yes", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o",
                     "ControlPersist=no"};

// `ssh -G` of a made-up configuration: the words after the session options
// ("-l", "-p", "-J", "--", host) name the answer; a target it does not know
// is refused as ssh refuses a bad configuration. Every call is kept.
struct ConfigTable {
  std::map<Words, SshEffectiveConfig> answers;
  std::vector<Words> calls;

  SshConfigReader reader() {
    return [this](const Words& words) -> Result<std::optional<SshEffectiveConfig>> {
      calls.push_back(words);
      EXPECT_GE(words.size(), kOptions.size());
      if (words.size() < kOptions.size()) return std::optional<SshEffectiveConfig>{};
      EXPECT_EQ(Words(words.begin(), words.begin() + static_cast<long>(kOptions.size())), kOptions);
      const Words target(words.begin() + static_cast<long>(kOptions.size()), words.end());
      auto found = answers.find(target);
      if (found == answers.end()) return std::optional<SshEffectiveConfig>{};
      return std::optional<SshEffectiveConfig>{found->second};
    };
  }
};

// What a ProxyCommand text runs: ssh turns each "%%" into "%" (a lone "%"
// would be one of its tokens, none may be left), then its shell splits the
// line into words.
Words words_run_by(const std::string& proxy_command) {
  std::string expanded;
  for (std::size_t i = 0; i < proxy_command.size(); ++i) {
    expanded += proxy_command[i];
    if (proxy_command[i] == '%') {
      EXPECT_TRUE(i + 1 < proxy_command.size() && proxy_command[i + 1] == '%')
          << "a %-token is left in " << proxy_command;
      ++i;
    }
  }
  auto run = run_capture(Command("sh", {"-c", "printf '%s\\0' " + expanded}), "sh_unavailable");
  EXPECT_TRUE(run.ok() && run->exit_code == 0) << expanded;
  Words out;
  if (!run.ok()) return out;
  std::string word;
  for (char c : run->stdout_bytes) {
    if (c == '\0') {
      out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// One hop's ssh line: "ssh", the session options, then `rest`, where the
// text after a "ProxyCommand=" stands as "ProxyCommand=..." and is kept in
// `inner` for the next level (empty when none).
struct HopLine {
  Words rest;
  std::string inner;
};

HopLine hop_line(const std::string& proxy_command) {
  const Words words = words_run_by(proxy_command);
  Words expected_start{"ssh"};
  expected_start.insert(expected_start.end(), kOptions.begin(), kOptions.end());
  const std::size_t start = std::min(words.size(), expected_start.size());
  EXPECT_EQ(Words(words.begin(), words.begin() + static_cast<long>(start)), expected_start) << proxy_command;
  HopLine line;
  for (std::size_t i = start; i < words.size(); ++i) {
    if (words[i].starts_with("ProxyCommand=")) {
      line.inner = words[i].substr(13);
      line.rest.push_back("ProxyCommand=...");
    } else {
      line.rest.push_back(words[i]);
    }
  }
  return line;
}

SshEffectiveConfig at(std::string hostname, std::string port, std::optional<std::string> jump = {}) {
  return SshEffectiveConfig{std::move(hostname), std::move(port), std::move(jump), {}, std::nullopt};
}

TEST(SshEffectiveConfigText, KeepsTheFirstOfEachKeyword) {
  const auto config = parse_ssh_effective_config(
      "user ops\nhostname node-7.example\r\nport 2222\nproxyusefdpass no\nproxyjump a,u@b:33\nport 1\n"
      "hostname other\nproxyjump c\nproxycommand ssh -W %h:%p x\nhostkeyalias k1\nuser other\nhostkeyalias k2\n");
  EXPECT_EQ(config.hostname, "node-7.example");
  EXPECT_EQ(config.port, "2222");
  EXPECT_EQ(config.proxy_jump, "a,u@b:33");
  EXPECT_EQ(config.user, "ops");
  EXPECT_EQ(config.host_key_alias, "k1");
  EXPECT_FALSE(parse_ssh_effective_config("hostname h\nport 22\n").host_key_alias);
  EXPECT_FALSE(parse_ssh_effective_config("hostname h\nport 22\nproxycommand ssh -W %h:%p x\n").proxy_jump);
}

struct SplitCase {
  const char* label;
  std::string value;
  std::optional<SshJumpSplit> split;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

class ProxyJumpSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ProxyJumpSplit, LastHopAndTheOnesBefore) { EXPECT_EQ(split_proxy_jump(GetParam().value), GetParam().split); }

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyJumpSplit,
    ::testing::Values(
        SplitCase{"bare_host", "jump", SshJumpSplit{"", {std::nullopt, "jump", std::nullopt}}},
        SplitCase{"user_host_port", "ops@jump:2201", SshJumpSplit{"", {"ops", "jump", "2201"}}},
        SplitCase{"chain", "ssh://a@j1:22,j2,u@[::1]:2203", SshJumpSplit{"ssh://a@j1:22,j2", {"u", "::1", "2203"}}},
        SplitCase{"address_with_zone", "u@[fe80::1%eth0]:22", SshJumpSplit{"", {"u", "fe80::1%eth0", "22"}}},
        SplitCase{"bracketed_without_port", "[::1]", SshJumpSplit{"", {std::nullopt, "::1", std::nullopt}}},
        SplitCase{"uri", "ssh://ops@jump:2201/", SshJumpSplit{"", {"ops", "jump", "2201"}}},
        SplitCase{"at_sign_in_user", "a@b@jump", SshJumpSplit{"", {"a@b", "jump", std::nullopt}}},
        SplitCase{"empty", "", std::nullopt}, SplitCase{"no_host", "ops@", std::nullopt},
        SplitCase{"empty_user", "@jump", std::nullopt}, SplitCase{"empty_port", "jump:", std::nullopt},
        SplitCase{"word_port", "jump:ssh", std::nullopt}, SplitCase{"open_bracket", "[::1", std::nullopt},
        SplitCase{"after_bracket", "[::1]x", std::nullopt}, SplitCase{"empty_before", ",jump", std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(SshJumpRoute, NoJumpOrARefusedConfigurationLeavesTheLineAlone) {
  ConfigTable table;
  table.answers[{"--", "ops@node"}] = at("node", "22");
  table.answers[{"--", "theirs"}] = parse_ssh_effective_config("hostname theirs\nport 22\nproxycommand nc %h %p\n");
  for (const char* destination : {"ops@node", "theirs", "refused"}) {
    auto command = ssh_jump_proxy_command(kOptions, {"--", destination}, table.reader());
    ASSERT_TRUE(command.ok()) << command.error().message;
    EXPECT_FALSE(*command) << destination << ": " << **command;
  }
}

// Each hop is an ssh with the session's options and the user, port and jump
// of its place in the chain, forwarding to the host after it as ssh -G
// resolved that one; the first hop of a chain follows its own configuration.
TEST(SshJumpRoute, ChainsBecomeNestedHopsWithTheSessionOptions) {
  ConfigTable table;
  table.answers[{"--", "ops@gpu-1"}] = at("10.0.0.7", "2222", "ssh://a@j1:2201,j2,u@[::1]:2203");
  table.answers[{"-l", "u", "-p", "2203", "-J", "ssh://a@j1:2201,j2", "--", "::1"}] = at("::1", "2203", "a@j1:2201,j2");
  table.answers[{"-J", "a@j1:2201", "--", "j2"}] = at("j2.example", "22", "a@j1:2201");
  table.answers[{"-l", "a", "-p", "2201", "--", "j1"}] = at("j1.example", "2201", "j0");  // j1's own ProxyJump
  table.answers[{"--", "j0"}] = at("j0.example", "22");
  auto command = ssh_jump_proxy_command(kOptions, {"--", "ops@gpu-1"}, table.reader());
  ASSERT_TRUE(command.ok()) << command.error().message;
  ASSERT_TRUE(*command);

  const HopLine to_gpu = hop_line(**command);
  EXPECT_EQ(to_gpu.rest, (Words{"-l", "u", "-p", "2203", "-o", "ProxyUseFdpass=no", "-o", "ProxyCommand=...", "-W",
                                "[10.0.0.7]:2222", "--", "::1"}));
  const HopLine to_v6 = hop_line(to_gpu.inner);
  EXPECT_EQ(to_v6.rest, (Words{"-o", "ProxyUseFdpass=no", "-o", "ProxyCommand=...", "-W", "[::1]:2203", "--", "j2"}));
  const HopLine to_j2 = hop_line(to_v6.inner);
  EXPECT_EQ(to_j2.rest, (Words{"-l", "a", "-p", "2201", "-o", "ProxyUseFdpass=no", "-o", "ProxyCommand=...", "-W",
                               "[j2.example]:22", "--", "j1"}));
  const HopLine to_j1 = hop_line(to_j2.inner);
  EXPECT_EQ(to_j1.rest, (Words{"-W", "[j1.example]:2201", "--", "j0"}));
  EXPECT_TRUE(to_j1.inner.empty());

  // The jumps ssh would pass to each hop were only ever given to ssh -G.
  ASSERT_EQ(table.calls.size(), 5u);
  EXPECT_EQ(Words(table.calls[1].begin() + static_cast<long>(kOptions.size()), table.calls[1].end()),
            (Words{"-l", "u", "-p", "2203", "-J", "ssh://a@j1:2201,j2", "--", "::1"}));
}

struct OddCase {
  const char* label;
  std::string hostname;  // what ssh -G resolved the destination to
  std::string jump;      // the destination's ProxyJump
  SshJumpHop hop;        // how that reads
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.label; }

class SshJumpRouteOddNames : public ::testing::TestWithParam<OddCase> {};

// Whatever a host or user holds, it reaches the hop's ssh as the word it is:
// nothing of it is run by the shell or expanded by ssh.
TEST_P(SshJumpRouteOddNames, StayWordsOfTheirOwn) {
  const OddCase& c = GetParam();
  ConfigTable table;
  table.answers[{"--", "node"}] = at(c.hostname, "22", c.jump);
  Words hop_target;
  if (c.hop.user) hop_target.insert(hop_target.end(), {"-l", *c.hop.user});
  if (c.hop.port) hop_target.insert(hop_target.end(), {"-p", *c.hop.port});
  Words expected = hop_target;
  hop_target.insert(hop_target.end(), {"--", c.hop.host});
  table.answers[hop_target] = at("jump.example", "22");
  auto command = ssh_jump_proxy_command(kOptions, {"--", "node"}, table.reader());
  ASSERT_TRUE(command.ok()) << command.error().message;
  ASSERT_TRUE(*command);
  expected.insert(expected.end(), {"-W", "[" + c.hostname + "]:22", "--", c.hop.host});
  EXPECT_EQ(hop_line(**command).rest, expected) << **command;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SshJumpRouteOddNames,
    ::testing::Values(
        OddCase{"quote_and_substitution", "a'b;$(echo pwned)`echo pwned`", "jump", {std::nullopt, "jump", std::nullopt}},
        OddCase{"percent_tokens", "%h%p%%r%", "j%%h:22", {std::nullopt, "j%h", "22"}},
        OddCase{"zone_address", "fe80::1%eth0", "ops@[fe80::2%%eth0]:2200", {"ops", "fe80::2%eth0", "2200"}},
        OddCase{"option_like_hop", "node", "-oProxyCommand=touch /tmp/x", {std::nullopt, "-oProxyCommand=touch /tmp/x", std::nullopt}},
        OddCase{"spaces_and_globs", "a b *", "u s@h *", {"u s", "h *", std::nullopt}},
        OddCase{"backslash_and_newline", "a\\nb\nc", "jump", {std::nullopt, "jump", std::nullopt}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ssh fills in the tokens of a ProxyJump value once it has split it, every
// part with the values of the host the jump leads to: the hops before the
// last are handed on to the last hop's ssh filled in already.
TEST(SshJumpRoute, TokensAreThoseOfTheHostTheJumpLeadsTo) {
  ConfigTable table;
  SshEffectiveConfig gpu = at("10.0.0.7", "2222", "b-%h,%r@j-%h-%p-%n-%k:2201");
  gpu.user = "ops";
  table.answers[{"--", "ops@gpu-1"}] = gpu;
  table.answers[{"-l", "ops", "-p", "2201", "-J", "b-10.0.0.7", "--", "j-10.0.0.7-2222-gpu-1-gpu-1"}] =
      at("j.example", "2201", "b-10.0.0.7");
  table.answers[{"--", "b-10.0.0.7"}] = at("b.example", "22");
  auto command = ssh_jump_proxy_command(kOptions, {"--", "ops@gpu-1"}, table.reader());
  ASSERT_TRUE(command.ok()) << command.error().message;
  ASSERT_TRUE(*command);
  const HopLine to_gpu = hop_line(**command);
  EXPECT_EQ(to_gpu.rest, (Words{"-l", "ops", "-p", "2201", "-o", "ProxyUseFdpass=no", "-o", "ProxyCommand=...", "-W",
                                "[10.0.0.7]:2222", "--", "j-10.0.0.7-2222-gpu-1-gpu-1"}));
  EXPECT_EQ(hop_line(to_gpu.inner).rest, (Words{"-W", "[j.example]:2201", "--", "b-10.0.0.7"}));
}

struct TokenCase {
  const char* label;
  std::string jump;                     // the destination's ProxyJump
  std::optional<std::string> alias;     // its HostKeyAlias
  std::optional<std::string> hop_host;  // the jump host reached; nothing: refused as ssh refuses it
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.label; }

class SshJumpTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(SshJumpTokens, AreFilledInAsSshFillsThem) {
  const TokenCase& c = GetParam();
  ConfigTable table;
  SshEffectiveConfig node = at("node.example", "22", c.jump);
  node.user = "ops";
  node.host_key_alias = c.alias;
  table.answers[{"--", "node"}] = node;
  if (c.hop_host) table.answers[{"--", *c.hop_host}] = at("jump.example", "22");
  auto command = ssh_jump_proxy_command(kOptions, {"--", "node"}, table.reader());
  if (!c.hop_host) {
    ASSERT_FALSE(command.ok());
    EXPECT_EQ(command.error(), EngineError::make("ssh_route_unresolved",
                                                 "ssh configuration for node names a jump host that cannot be "
                                                 "read: " + c.jump));
    return;
  }
  ASSERT_TRUE(command.ok()) << command.error().message;
  ASSERT_TRUE(*command);
  EXPECT_EQ(hop_line(**command).rest, (Words{"-W", "[node.example]:22", "--", *c.hop_host})) << **command;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SshJumpTokens,
    ::testing::Values(TokenCase{"host_key_alias", "%k-jump", "alias1", "alias1-jump"},
                      TokenCase{"alias_absent_is_the_destination", "%k-jump", std::nullopt, "node-jump"},
                      TokenCase{"percent_itself", "a%%b", std::nullopt, "a%b"},
                      TokenCase{"value_holding_a_percent", "%h%%h", std::nullopt, "node.example%h"},
                      TokenCase{"unknown_token", "j-%C", std::nullopt, std::nullopt},
                      TokenCase{"percent_at_the_end", "j%", std::nullopt, std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// A hop whose own configuration ssh refuses keeps the jumps ssh would give
// it, so the session fails there with ssh's own complaint.
TEST(SshJumpRoute, RefusedHopIsLeftAsSshWouldRunIt) {
  ConfigTable table;
  table.answers[{"--", "node"}] = at("node", "22", "j1,j2");
  auto command = ssh_jump_proxy_command(kOptions, {"--", "node"}, table.reader());
  ASSERT_TRUE(command.ok()) << command.error().message;
  ASSERT_TRUE(*command);
  EXPECT_EQ(hop_line(**command).rest, (Words{"-J", "j1", "-W", "[node]:22", "--", "j2"}));
}

TEST(SshJumpRoute, LoopsAndUnreadableJumpsAreRefused) {
  ConfigTable loop;
  loop.answers[{"--", "node"}] = at("node", "22", "node");
  auto looped = ssh_jump_proxy_command(kOptions, {"--", "node"}, loop.reader());
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), EngineError::make("ssh_route_unresolved",
                                              "ssh configuration for node passes more than 8 jump hosts"));
  EXPECT_EQ(loop.calls.size(), kMaxSshJumpHops + 1);

  ConfigTable unreadable;
  unreadable.answers[{"--", "node"}] = at("node", "22", "jump:ssh");
  auto refused = ssh_jump_proxy_command(kOptions, {"--", "node"}, unreadable.reader());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), EngineError::make("ssh_route_unresolved",
                                               "ssh configuration for node names a jump host that cannot be read: "
                                               "jump:ssh"));
  auto read_failure = ssh_jump_proxy_command(kOptions, {"--", "node"}, [](const Words&) {
    return Result<std::optional<SshEffectiveConfig>>(EngineError::make("ssh_unavailable", "No such file"));
  });
  ASSERT_FALSE(read_failure.ok());
  EXPECT_EQ(read_failure.error().code, "ssh_unavailable");
}

}  // namespace
}  // namespace kelv
