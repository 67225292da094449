/*
 * Turns nvidia-smi's CSV output into GpuRecord values and those into JSON. parse_gpu_list goes
 * line by line, drops rows it cannot use and reads the number columns through parse_smi_number,
 * where a value that cannot be read stays absent and does not become zero. gpu_topo tries the full
 * query first and the short one after a non-zero exit. The column positions used here follow the
 * order of the field lists in the header, so the two must change together.
 */
#include "host/gpu_topology.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

// An optional sign, then what from_chars reads as a plain decimal or as
// inf/infinity/nan; the whole text must be used.
std::optional<double> parse_float_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars accepts a minus of its own, so a second sign has to be refused here: "--5" would
  // lose one sign, read as -5 and be negated to 5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // from_chars also takes "nan(...)" and hexadecimal never; only the bare words are wanted.
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Tested before the error code because from_chars, on a range error, still points past the
  // number it matched: "1e999" goes on to strtod, while "1e999x" is refused.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: the nearest value (infinity or zero), as strtod gives it.
    value = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_index(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // With digits alone let through, a second sign or a decimal point is refused, and from_chars
  // below can fail only on range. A leading plus has been dropped by then, as from_chars does not
  // accept one.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value still fits.
  std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> usable_text(const std::string& field) {
  if (field.empty() || field == "N/A") return std::nullopt;
  return field;
}

// Asks for compute_cap in both cases, so after the short query the key is still there, with null
// as its value.
std::string topo_result(const GpuList& list) {
  return "{\"gpus\":" + gpu_array_json(list.gpus, true) + ",\"driver_version\":" +
         (list.driver_version ? json_str(*list.driver_version) : std::string("null")) +
         ",\"source\":\"nvidia-smi\"}";
}

}  // namespace

std::string smi_short_query() { return "--query-gpu=" + std::string(kSmiShortFields); }

std::optional<double> parse_smi_number(std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  std::string without_percent;
  // Percent signs go before the trimming: "45 %" becomes "45 " and then "45".
  for (char c : *field) {
    if (c != '%') without_percent.push_back(c);
  }
  const std::string text = trim_unicode(without_percent);
  if (text.empty() || text == "N/A" || text == "[N/A]") return std::nullopt;
  return parse_float_text(text);
}

GpuList parse_gpu_list(std::string_view stdout_bytes, bool with_compute_cap) {
  GpuList list;
  for (const std::string& line : split_lines(utf8_lossy(stdout_bytes))) {
    std::vector<std::string> fields = split(line, ',');
    for (auto& f : fields) f = trim_unicode(f);
    // The five columns up to memory.used are required; utilization, driver version and compute
    // capability may be missing. A message line without commas has a single field and is dropped
    // here.
    if (fields.size() < 5 || fields[0].empty()) continue;
    auto index = parse_index(fields[0]);
    if (!index) continue;

    GpuRecord gpu;
    gpu.index = *index;
    gpu.name = fields[1];
    gpu.memory_total_mib = parse_smi_number(fields[2]);
    gpu.memory_free_mib = parse_smi_number(fields[3]);
    gpu.memory_used_mib = parse_smi_number(fields[4]);
    // Used memory is derived only when its own column gave no number: total 24576 and free 20000
    // give 4576. A free value above the total gives 0, not a negative number.
    if (!gpu.memory_used_mib && gpu.memory_total_mib && gpu.memory_free_mib) {
      // Not a number (infinity minus infinity) stays one and prints as null.
      const double used = *gpu.memory_total_mib - *gpu.memory_free_mib;
      // The test is needed because std::max(0.0, NaN) returns 0.0, its comparison with NaN being
      // false, which would turn an unknown value into zero.
      gpu.memory_used_mib = std::isnan(used) ? used : std::max(0.0, used);
    }
    if (fields.size() > 5) gpu.utilization_percent = parse_smi_number(fields[5]);
    // The driver version is kept once for the whole list, from the first accepted row with a
    // usable seventh column; later rows do not replace it.
    if (!list.driver_version && fields.size() >= 7) list.driver_version = usable_text(fields[6]);
    if (with_compute_cap && fields.size() >= 8) gpu.compute_cap = usable_text(fields[7]);
    if (gpu.memory_total_mib) {
      // Rounded to two decimals: 24564 MiB / 1024 is 23.988..., times 100 rounds to 2399, which
      // gives 23.99.
      gpu.memory_total_gib = std::round(*gpu.memory_total_mib / 1024.0 * 100.0) / 100.0;
    }
    list.gpus.push_back(std::move(gpu));
  }
  return list;
}

std::string gpu_json(const GpuRecord& gpu, bool write_compute_cap) {
  std::string out = "{\"index\":" + std::to_string(gpu.index) + ",\"name\":" + json_str(gpu.name) +
                    ",\"memory_total_mib\":" + json_opt_f64(gpu.memory_total_mib) +
                    ",\"memory_free_mib\":" + json_opt_f64(gpu.memory_free_mib) +
                    ",\"memory_used_mib\":" + json_opt_f64(gpu.memory_used_mib) +
                    ",\"memory_total_gib\":" + json_opt_f64(gpu.memory_total_gib) +
                    ",\"utilization_gpu_percent\":" + json_opt_f64(gpu.utilization_percent);
  if (write_compute_cap) {
    out += ",\"compute_cap\":";
    out += gpu.compute_cap ? json_str(*gpu.compute_cap) : std::string("null");
  }
  out.push_back('}');
  return out;
}

std::string gpu_array_json(const std::vector<GpuRecord>& gpus, bool write_compute_cap) {
  std::string out = "[";
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    if (i) out.push_back(',');
    out += gpu_json(gpus[i], write_compute_cap);
  }
  out.push_back(']');
  return out;
}

// The second query follows only a non-zero exit. If nvidia-smi cannot be run at all, the first
// KELV_TRY returns the error and nothing is tried again.
Result<std::string> gpu_topo() {
  KELV_TRY(auto full, run_capture(Command("nvidia-smi", {std::string(kSmiFullQuery), std::string(kSmiFormat)}),
                                  "nvidia_smi_unavailable"));
  if (full.exit_code == 0) return topo_result(parse_gpu_list(full.stdout_bytes, true));

  KELV_TRY(auto short_run, run_capture(Command("nvidia-smi", {smi_short_query(), std::string(kSmiFormat)}),
                                       "nvidia_smi_unavailable"));
  if (short_run.exit_code == 0) return topo_result(parse_gpu_list(short_run.stdout_bytes, false));

  // Both queries exited non-zero: still an ok result, with the failure in "error". Unlike
  // topo_result's answer it has no "driver_version" key, so a reader must not count on one.
  return std::string(R"({"gpus":[],"source":"nvidia-smi","error":"nvidia-smi exited non-zero"})");
}

Result<std::string> gpu_topo_command(const Options& /*options*/) { return gpu_topo(); }

}  // namespace kelv
