#include "deployments/compose_block_removal.hpp"
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "deployments/compose_file_edit.hpp"
#include "deployments/container_helpers.hpp"
#include "deployments/service_containers.hpp"
#include "deployments/deployment_context.hpp"
#include "deployments/deployment_maintenance.hpp"
#include "deployments/deployment_stop.hpp"
#include "core/deadline.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "store/state_store.hpp"

namespace kelv {

Result<std::string> deployment_remove(const Options& options, const std::function<void()>& before_replace) {
  KELV_TRY(DeploymentContext context, deployment_context(options));
  const DeploymentRow& row = context.deployment;
  const Deadline deadline{std::chrono::seconds(context.timeout_secs)};
  // A file that cannot be edited, or whose edit would break it, is refused
  // before anything is touched: the container, the row and the file stay as
  // they are.
  KELV_TRY(std::optional<std::string> early, read_compose_text(context.compose_file));
  if (early) {
    KELV_CHECK(check_compose_service_removal(*early, row.compose_svc));
    KELV_CHECK(check_compose_file_replaceable(context.compose_file));
  }
  if (row.status != "failed" && row.status != "stopped" && row.status != "pending") {
    KELV_TRY(std::string stopped, deployment_stop(options));
    (void)stopped;
  } else if (!starts_with(row.compose_svc, "-")) {
    // A failed up leaves a created container, and a service no longer in the
    // file was never removed by compose: the containers go by the service's
    // name (which docker never lets begin with "-") and compose's labels.
    KELV_CHECK(remove_service_containers(context.compose_file, row.compose_svc));
  }
  // The stop takes seconds on a real container, and the backend or another
  // removal may have changed the file meanwhile: the text checked and edited
  // is the one there now, and stays so until the new one is in place. The
  // row goes only once the block has: an edit refused now (an alias of the
  // block's anchor added meanwhile, a file caught half-written) leaves the
  // row beside its block, and a DELETE that fails leaves a row without a
  // block, which a second removal completes.
  KELV_TRY(const bool edited,
           edit_compose_file(
               context.compose_file, deadline,
               [&](const std::string& text) -> Result<std::string> {
                 return compose_text_without_service(text, row.compose_svc);
               },
               before_replace));
  (void)edited;
  KELV_CHECK(execute_statement(context.db, "DELETE FROM deployments WHERE id = ?1", {row.id},
                               "sqlite_delete_failed"));
  return "{\"id\":" + json_str(row.id) + ",\"compose_svc\":" + json_str(row.compose_svc) +
         ",\"removed\":true,\"compose_file\":" + json_str(context.compose_file) + "}";
}

Result<std::string> deployment_remove_command(const Options& options) { return deployment_remove(options, {}); }

}  // namespace kelv
