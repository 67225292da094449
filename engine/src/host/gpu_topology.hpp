// The GPUs of a host as nvidia-smi reports them: the CSV reading shared by
// `gpu topo` and `cluster node-probe`, and the `gpu topo` command itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

// The nvidia-smi words: the field lists with and without compute capability,
// and the output format.
inline constexpr std::string_view kSmiFullQuery =
    "--query-gpu=index,name,memory.total,memory.free,memory.used,utilization.gpu,driver_version,compute_cap";
inline constexpr std::string_view kSmiShortFields =
    "index,name,memory.total,memory.free,memory.used,utilization.gpu,driver_version";
inline constexpr std::string_view kSmiFormat = "--format=csv,noheader,nounits";
std::string smi_short_query();  // "--query-gpu=" + the short field list

struct GpuRecord {
  std::int64_t index = 0;
  std::string name;
  std::optional<double> memory_total_mib;
  std::optional<double> memory_free_mib;
  std::optional<double> memory_used_mib;
  std::optional<double> memory_total_gib;
  std::optional<double> utilization_percent;
  std::optional<std::string> compute_cap;
};

struct GpuList {
  std::vector<GpuRecord> gpus;
  std::optional<std::string> driver_version;
};

// One CSV field to a number: "%" removed, "N/A"/"[N/A]"/blank absent.
std::optional<double> parse_smi_number(std::optional<std::string_view> field);

// The accepted rows of nvidia-smi's standard output, in order. The eighth
// column is read as compute capability only when `with_compute_cap`.
GpuList parse_gpu_list(std::string_view stdout_bytes, bool with_compute_cap);

// One GPU as a compact JSON object; "compute_cap" only when asked for.
std::string gpu_json(const GpuRecord& gpu, bool write_compute_cap);
// The GPUs as a JSON array.
std::string gpu_array_json(const std::vector<GpuRecord>& gpus, bool write_compute_cap);

// `gpu topo`: the local GPUs, with a fall-back to the query without compute
// capability for drivers that do not know the field.
Result<std::string> gpu_topo();
Result<std::string> gpu_topo_command(const Options& options);

}  // namespace kelv
