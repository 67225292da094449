#include "images/mirror_pull.hpp"

#include <utility>

#include "core/docker_words.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "images/docker_pull.hpp"
#include "images/image_ref.hpp"
#include "images/mirror_probe.hpp"

namespace kelv {

namespace {

std::optional<int> pull_exit_code(const ProcessOutput& out) {
  if (out.exit_code < 0) return std::nullopt;  // ended by a signal
  return out.exit_code;
}

// Joins a non-empty text to what is already there, one "\n" between them.
void join_text(std::string& into, std::string_view text) {
  if (text.empty()) return;
  if (!into.empty()) into.push_back('\n');
  into += text;
}

std::string probe_summary(const ImageMirrorProbe& winner) {
  return winner.candidate.label + " (" + winner.candidate.host + ", tier " +
         std::to_string(static_cast<unsigned>(winner.candidate.tier)) + ", " +
         std::to_string(winner.elapsed_ms) + "ms) -> " + winner.candidate.image;
}

Result<MirrorPullResult> plain_pull(std::string_view image, MirrorLog log) {
  log.progress("开始拉取镜像: " + std::string(image));
  KELV_TRY(ProcessOutput out, docker_pull_image(image));
  log.add_output(command_output_text(out.stdout_bytes));
  MirrorPullResult result;
  result.stdout_text = log.take();
  result.exit_code = pull_exit_code(out);
  result.stderr_text = command_output_text(out.stderr_bytes);
  return result;
}

}  // namespace

Result<MirrorPullResult> pull_original_image_with_context(std::string_view image, MirrorLog log,
                                                          std::string stderr_so_far,
                                                          std::string_view reason) {
  log.progress("镜像源拉取失败，回退原始仓库: " + std::string(reason) + "; 开始拉取镜像: " +
               std::string(image));
  KELV_TRY(ProcessOutput out, docker_pull_image(image));
  log.add_output(command_output_text(out.stdout_bytes));
  join_text(stderr_so_far, command_output_text(out.stderr_bytes));
  MirrorPullResult result;
  result.stdout_text = log.take();
  result.exit_code = pull_exit_code(out);
  result.stderr_text = std::move(stderr_so_far);
  return result;
}

Result<MirrorPullResult> pull_runtime_image_with_best_mirror(std::string_view image) {
  KELV_CHECK(check_image_word(image));
  // Read before any probe, so that a bad bound stops the pull before it starts.
  KELV_CHECK(pull_stall_bound());
  MirrorLog log;
  log.progress("部署需要 " + std::string(image) + " 镜像。");
  if (!env_switch_enabled("KELVMANAGER_IMAGE_MIRROR_AUTO", "kelvManager_IMAGE_MIRROR_AUTO")) {
    log.progress("镜像源自动探测已关闭，直接使用原始镜像地址。");
    return plain_pull(image, std::move(log));
  }

  auto selected = select_best_image_mirror_detailed(image, log);
  if (!selected.ok()) {
    const EngineError& error = selected.error();
    if (error.code != "invalid_image" && error.code != "unsupported_image_digest") {
      return std::move(selected).error();
    }
    log.progress("镜像地址无法使用镜像源解析: " + error.message + "; 将直接使用原始地址。");
    return plain_pull(image, std::move(log));
  }
  if (!selected->has_value()) return plain_pull(image, std::move(log));

  const ImageMirrorProbe winner = std::move(**selected);
  const std::string& mirror_image = winner.candidate.image;
  log.progress("选择镜像源: " + probe_summary(winner));
  log.progress("开始拉取镜像: " + mirror_image);
  auto mirror_pulled = docker_pull_image(mirror_image);
  log.add("selected image mirror: " + probe_summary(winner) + "\n");
  if (!mirror_pulled.ok() && mirror_pulled.error().code == "image_pull_stalled") {
    // A mirror that stops sending is a failed mirror: the origin is tried.
    return pull_original_image_with_context(image, std::move(log), "",
                                            "selected mirror pull stalled: " + mirror_pulled.error().message);
  }
  KELV_TRY(ProcessOutput pulled, std::move(mirror_pulled));
  log.add_output(command_output_text(pulled.stdout_bytes));
  std::string stderr_text = command_output_text(pulled.stderr_bytes);
  if (pulled.exit_code != 0) {
    return pull_original_image_with_context(image, std::move(log), std::move(stderr_text),
                                            "selected mirror pull failed");
  }

  MirrorPullResult result;
  if (mirror_image == image) {
    result.stdout_text = log.take();
    result.exit_code = 0;
    result.stderr_text = std::move(stderr_text);
    return result;
  }
  KELV_TRY(ProcessOutput tagged,
           run_capture(Command("docker", {"tag", mirror_image, std::string(image)}), "docker_unavailable"));
  log.add_output(command_output_text(tagged.stdout_bytes));
  join_text(stderr_text, command_output_text(tagged.stderr_bytes));
  if (tagged.exit_code != 0) {
    return pull_original_image_with_context(image, std::move(log), std::move(stderr_text),
                                            "tagging mirror image failed");
  }
  log.add("tagged image mirror as original image: " + std::string(image) + "\n");
  result.stdout_text = log.take();
  result.exit_code = 0;
  result.stderr_text = std::move(stderr_text);
  return result;
}

}  // namespace kelv
