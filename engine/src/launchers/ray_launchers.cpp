#include "launchers/ray_launchers.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "deployments/container_helpers.hpp"
#include "core/host_port.hpp"
#include "core/shell_quote.hpp"
#include "launchers/launcher_frame.hpp"
#include "launchers/ray_node_spec.hpp"
#include "launchers/tcp_readiness.hpp"

namespace kelv {

namespace {

struct RayPlan {
  RayNodeSpec spec;
  std::vector<std::string> ray_command;
  std::vector<std::string> docker_args;
  Json result;
};

Result<RayPlan> plan_ray_node(const Options& options, bool is_head) {
  KELV_TRY(RayNodeSpec spec, ray_node_spec(options, is_head));
  KELV_CHECK(check_container_words(spec.name, spec.image));
  RayPlan plan;
  const std::string component = is_head ? kRayHeadComponent : kRayWorkerComponent;
  plan.ray_command = build_ray_command(spec, is_head);
  plan.docker_args = build_ray_docker_args(spec, plan.ray_command, component);
  KELV_CHECK(check_start_plan(plan.docker_args, std::nullopt));
  plan.result = launcher_result(component, spec.name, spec.dry_run, plan.docker_args);
  plan.result["node_ip"] = spec.node_ip;
  plan.result["ray_command"] = shell_join(plan.ray_command);
  plan.spec = std::move(spec);
  return plan;
}

}  // namespace

Result<std::string> ray_start_head(const Options& options) {
  KELV_TRY(RayPlan plan, plan_ray_node(options, true));
  const RayNodeSpec& spec = plan.spec;
  plan.result["dashboard_url"] = "http://" + host_port_text(spec.node_ip, spec.dashboard_port);
  plan.result["ray_address"] = spec.node_ip + ":" + std::to_string(spec.port);
  if (spec.dry_run) return launcher_result_text(plan.result);

  KELV_CHECK(replace_and_start_container(spec.name, spec.replace, plan.docker_args));
  // The container shares the host's network, so the head's own port answers
  // on the loopback address.
  const bool ready = wait_for_tcp_port("127.0.0.1", spec.port, spec.timeout_secs);
  plan.result["status"] = readiness_status(ready);
  plan.result["dry_run"] = false;
  return launcher_result_text(plan.result);
}

Result<std::string> ray_start_worker(const Options& options) {
  KELV_TRY(RayPlan plan, plan_ray_node(options, false));
  const RayNodeSpec& spec = plan.spec;
  plan.result["head_address"] = spec.head_address.value_or("");
  if (spec.dry_run) return launcher_result_text(plan.result);

  KELV_CHECK(replace_and_start_container(spec.name, spec.replace, plan.docker_args));
  KELV_TRY(const bool ready, wait_for_container_running(spec.name, spec.timeout_secs));
  plan.result["status"] = readiness_status(ready);
  plan.result["dry_run"] = false;
  return launcher_result_text(plan.result);
}

}  // namespace kelv
