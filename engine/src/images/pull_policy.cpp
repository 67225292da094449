#include "images/pull_policy.hpp"

#include <utility>

#include "core/docker_words.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "images/image_ref.hpp"
#include "images/local_build.hpp"
#include "images/mirror_pull.hpp"

namespace kelv {

bool PullOutcome::is_failure() const {
  return status == kPullFailed || status == kPullMissingLocal || status == kPullUnresolved;
}

namespace {

PullOutcome outcome(std::string_view status, std::string stdout_text, std::optional<int> exit_code,
                    std::string stderr_text) {
  return PullOutcome{std::string(status), std::move(stdout_text), exit_code, std::move(stderr_text)};
}

}  // namespace

Result<PullOutcome> pull_image_with_policy(std::string_view image_text, bool force) {
  const std::string image = trim_unicode(image_text);
  if (image.empty()) return missing_option("--image");
  if (contains(image, "$")) {
    return outcome(kPullUnresolved, "", std::nullopt, "image contains unresolved compose variable");
  }
  KELV_CHECK(check_image_word(image));

  KELV_TRY(const bool present, docker_image_exists_locally(image));
  const bool local = is_local_runtime_image(image);
  if (present && !force) {
    return outcome(kPullSkippedExisting, "runtime image already present locally: " + image, std::nullopt, "");
  }
  if (present && local) {
    return outcome(kPullSkippedLocal, "local runtime image already present: " + image, std::nullopt, "");
  }
  if (!present && local) {
    KELV_TRY(auto built, build_local_runtime_image(image));
    if (!built) {
      return outcome(kPullMissingLocal, "", std::nullopt,
                     "local runtime image is missing: " + image + "; build or import this image before starting");
    }
    return outcome(built->exit_code == 0 ? kPullBuiltLocal : kPullFailed, std::move(built->stdout_text),
                   built->exit_code, std::move(built->stderr_text));
  }
  KELV_TRY(MirrorPullResult pulled, pull_runtime_image_with_best_mirror(image));
  const bool ok = pulled.exit_code.has_value() && *pulled.exit_code == 0;
  return outcome(ok ? kPullPulled : kPullFailed, std::move(pulled.stdout_text), pulled.exit_code,
                 std::move(pulled.stderr_text));
}

}  // namespace kelv
