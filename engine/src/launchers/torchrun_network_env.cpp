#include "launchers/torchrun_network_env.hpp"

#include <sstream>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

bool holds_address(const std::vector<std::string>& words, std::string_view node_ip) {
  for (const auto& word : words) {
    if (word == node_ip) return true;
    if (word.size() > node_ip.size() && starts_with(word, node_ip) && word[node_ip.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> interface_for_address(std::string_view ip_output, std::string_view node_ip) {
  if (node_ip.empty()) return std::nullopt;
  for (const auto& line : split_lines(ip_output)) {
    const auto words = words_of(line);
    if (!holds_address(words, node_ip)) continue;
    if (words.size() < 2) return std::nullopt;
    std::string name = words[1];
    while (!name.empty() && name.back() == ':') name.pop_back();
    name = trim_unicode(name);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

void populate_torchrun_network_env(nlohmann::json& env, const std::string& node_ip) {
  if (!env.is_object()) return;
  if (env.contains("GLOO_SOCKET_IFNAME") && env.contains("TP_SOCKET_IFNAME")) return;
  auto run = run_capture(Command("ip", {"-o", "-4", "addr", "show"}), "ip_unavailable");
  if (!run.ok() || run->exit_code != 0) return;
  // The whole output is read: a host with many addresses may list the node's
  // address far down.
  const auto interface = interface_for_address(utf8_lossy(run->stdout_bytes), node_ip);
  if (!interface) return;
  for (const char* key : {"GLOO_SOCKET_IFNAME", "TP_SOCKET_IFNAME"}) {
    if (!env.contains(key)) env[key] = *interface;
  }
}

}  // namespace kelv
