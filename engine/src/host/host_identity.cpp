/*
 * Builds the machine's identity from small system files below a given root. host_identity_at takes
 * the first id file whose text normalize_machine_uuid accepts, then the sorted list from
 * mac_candidates, whose first entry becomes the primary MAC. A single file that is unreadable or
 * unusable is passed over; an error comes only when no UUID or no address is left at all. Since
 * each path is joined to the root, another directory tree can stand in for the real system.
 */
#include "host/host_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelv {

namespace {

struct UuidSource {
  std::string_view path;  // relative to the root
  std::string_view label;
};

// The order is the order of preference. The paths have no leading slash because joining an
// absolute path to the root with "/" would discard the root.
constexpr std::array<UuidSource, 3> kUuidSources{{
    {"sys/class/dmi/id/product_uuid", "dmi_product_uuid"},
    {"etc/machine-id", "etc_machine_id"},
    {"var/lib/dbus/machine-id", "dbus_machine_id"},
}};

// Interfaces whose names start with one of these are sorted last, not left out. The dash in "br-"
// matters: "br0" does not match and ranks with the physical names.
constexpr std::array<std::string_view, 4> kVirtualPrefixes{"veth", "docker", "br-", "virbr"};

// Compared after the braces are stripped; a value of exactly 128 bytes is still accepted.
constexpr std::size_t kMaxUuidBytes = 128;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_virtual_interface(std::string_view name) {
  return std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                     [&](std::string_view prefix) { return starts_with(name, prefix); });
}

// A read interrupted by a signal is repeated. Any other read error drops the bytes already
// gathered, so a caller never takes part of a file for the whole.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// Gathers the hex digits and skips all other characters, so the separator does not matter:
// "00-1A-2B-3C-4D-5E" becomes "00:1a:2b:3c:4d:5e".
std::optional<std::string> mac_from_address(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') {
      digits.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (is_lower_hex(c)) {
      digits.push_back(c);
    }
  }
  // Exactly six bytes are wanted; a 20-byte InfiniBand address gives 40 digits and is refused. An
  // address of zeros alone identifies nothing and is refused next.
  if (digits.size() != 12) return std::nullopt;
  if (digits.find_first_not_of('0') == std::string::npos) return std::nullopt;
  std::string mac;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i) mac.push_back(':');
    mac.append(digits, i, 2);
  }
  return mac;
}

}  // namespace

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  std::string text = trim_unicode(*bytes);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> normalize_machine_uuid(std::string_view text) {
  auto strip = [&](char brace) {
    while (!text.empty() && text.front() == brace) text.remove_prefix(1);
    while (!text.empty() && text.back() == brace) text.remove_suffix(1);
  };
  strip('{');
  strip('}');
  // Tested after the stripping, since a text of braces alone is empty only now.
  if (text.empty()) return std::nullopt;
  const std::string value = to_lower_ascii(text);
  if (value == "unknown" || value == "none" || value.size() > kMaxUuidBytes) return std::nullopt;

  std::string digits;
  for (char c : value) {
    if (is_lower_hex(c)) digits.push_back(c);
  }
  // 32 digits in a value of 32 or 36 characters mean a bare id or one with four separators.
  // "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef", so the bare
  // and the dashed form of one id come out equal.
  if (digits.size() == 32 && (value.size() == 32 || value.size() == 36)) {
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20, 12);
  }
  // A value of another shape is not refused; it serves as the id in lower case, with its
  // separators kept.
  return value;
}

std::vector<MacCandidate> mac_candidates(const std::filesystem::path& net_dir) {
  std::vector<MacCandidate> found;
  DIR* dir = ::opendir(net_dir.c_str());
  if (dir == nullptr) return found;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "lo") continue;
    // The name is later written into JSON text, so one that is not valid UTF-8 is left out.
    if (!is_valid_utf8(name)) continue;
    auto text = read_trimmed(net_dir / name / "address");
    // Also passes over entries that are not interfaces, such as the plain file bonding_masters,
    // which has no "address" below it.
    if (!text) continue;
    auto mac = mac_from_address(*text);
    if (!mac) continue;
    const bool seen = std::any_of(found.begin(), found.end(),
                                  [&](const MacCandidate& c) { return c.mac == *mac; });
    if (seen) continue;
    found.push_back(MacCandidate{std::move(*mac), name});
  }
  ::closedir(dir);
  // readdir promises no order, and the first entry becomes the primary MAC, so the order is set
  // here: veth1, wlan0, eth0 become eth0, wlan0, veth1.
  std::stable_sort(found.begin(), found.end(), [](const MacCandidate& a, const MacCandidate& b) {
    const bool va = is_virtual_interface(a.interface_name);
    const bool vb = is_virtual_interface(b.interface_name);
    if (va != vb) return !va;
    return a.interface_name < b.interface_name;
  });
  return found;
}

Result<std::string> host_identity_at(const std::filesystem::path& root) {
  std::optional<std::string> uuid;
  std::string_view uuid_label;
  for (const auto& source : kUuidSources) {
    auto text = read_trimmed(root / source.path);
    if (!text) continue;
    // A refused text leaves uuid empty, so the loop goes on to the next source; the label is set
    // only together with an accepted value.
    uuid = normalize_machine_uuid(*text);
    if (uuid) {
      uuid_label = source.label;
      break;
    }
  }
  const std::vector<MacCandidate> macs = mac_candidates(root / "sys/class/net");

  if (!uuid) return EngineError::make("machine_uuid_unavailable", "host machine UUID is unavailable");
  // This return also guards macs.front() below, which needs a list that is not empty.
  if (macs.empty()) return EngineError::make("primary_mac_unavailable", "host primary MAC is unavailable");

  std::string out = "{\"machine_uuid\":" + json_str(*uuid) +
                    ",\"machine_uuid_source\":" + json_str(uuid_label) +
                    ",\"primary_mac\":" + json_str(macs.front().mac) +
                    ",\"primary_mac_source\":\"sysfs\",\"mac_candidates\":[";
  for (std::size_t i = 0; i < macs.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"mac\":" + json_str(macs[i].mac) + ",\"interface\":" + json_str(macs[i].interface_name) +
           ",\"source\":\"sysfs\"}";
  }
  out += "],\"source\":\"kelv-engine\"}";
  return out;
}

Result<std::string> host_identity() { return host_identity_at("/"); }

Result<std::string> host_identity_command(const Options& /*options*/) { return host_identity(); }

}  // namespace kelv
