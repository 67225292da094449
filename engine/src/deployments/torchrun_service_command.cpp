#include "deployments/torchrun_service_command.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "deployments/container_environment.hpp"
#include "core/json_lookup.hpp"
#include "core/json_text.hpp"
#include "core/shell_quote.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;




}  // namespace

Result<TorchrunNodeSpec> torchrun_service_spec(const Json& input, const std::string& health_path,
                                               std::uint16_t container_port) {
  TorchrunNodeSpec spec;
  auto service = first_non_empty_text(input, {"service", "compose_svc", "container_name"});
  spec.name = service.value_or("torchrun-service");
  spec.image = first_non_empty_text(input, {"image", "vllm_image"}).value_or("");
  spec.model_path = first_non_empty_text(input, {"model_host_path", "model_path"}).value_or("/model");
  spec.health_path = health_path;
  spec.gpu_devices = json_get_scalar_array(input).value_or(std::vector<std::string>{});
  spec.master_addr = "127.0.0.1";
  spec.shm_size = non_empty_text(input, "shm_size").value_or("16g");
  spec.role = "head";

  const Json* overrides = member(input, "launch_overrides");
  spec.launch_overrides = overrides != nullptr ? *overrides : Json::object();
  const Json& copy = spec.launch_overrides;  // members are read only when it is an object
  spec.script = non_empty_text(copy, "torchrun_script");
  spec.module = non_empty_text(copy, "torchrun_module");
  spec.rdzv_backend = non_empty_text(copy, "torchrun_rdzv_backend");
  spec.rdzv_id = service;
  spec.served_model_name = non_empty_text(copy, "served_model_name");
  if (!spec.served_model_name) spec.served_model_name = non_empty_text(input, "model_id");

  spec.nnodes = 1;
  spec.node_rank = 0;
  spec.nproc_per_node = json_get_u64(input, {"nproc_per_node"}).value_or(spec.gpu_devices.size());
  if (spec.nproc_per_node == 0) spec.nproc_per_node = 1;
  KELV_TRY(spec.env, merged_environment_for_runtime("torchrun_transformers", input));
  spec.labels = json_object_from(member(input, "labels"));
  spec.timeout_secs = std::clamp<std::uint64_t>(json_get_u64(input, {"timeout_secs"}).value_or(600), 1, 3600);
  spec.api_port = container_port;
  spec.master_port = static_cast<std::uint16_t>(std::min<std::uint32_t>(container_port + 1000U, 65535U));
  spec.replace = false;
  spec.dry_run = false;
  spec.skip_healthcheck = false;
  spec.standalone = true;
  return spec;
}

Result<std::string> torchrun_service_command(const Json& input, const std::string& health_path,
                                             std::uint16_t container_port) {
  KELV_TRY(const TorchrunNodeSpec spec, torchrun_service_spec(input, health_path, container_port));
  KELV_TRY(const auto words, build_torchrun_command(spec));
  return shell_join(words);
}

}  // namespace kelv
