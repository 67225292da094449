#include "deployments/server_command_lines.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "deployments/launch_overrides.hpp"
#include "core/json_text.hpp"
#include "core/json_lookup.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 8> kSglangSkippedKeys = {
    "tp_size",
    "max_model_len",
    "container_port",
    "context_length",
    "speculative_config",
    "estimated_memory_mb",
    "draft_model_host_path",
    "draft_model_container_path",
};

bool is_sglang_skipped_key(std::string_view key) {
  return std::find(kSglangSkippedKeys.begin(), kSglangSkippedKeys.end(), key) !=
         kSglangSkippedKeys.end();
}


const std::string* non_empty_text_ref(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const auto& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// A JSON integer that is not negative, unchanged.
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::string input_model_container_path(const Json& input) {
  if (const auto* path = non_empty_text_ref(input, "model_container_path")) return *path;
  if (const auto* path = non_empty_text_ref(input, "model")) return *path;
  return "/model";
}

std::uint64_t input_gpu_count_at_least_one(const Json& input) {
  const Json* devices = member(input, "gpu_devices");
  std::uint64_t count = 0;
  if (devices != nullptr && devices->is_array()) {
    for (const auto& item : *devices) {
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) ++count;
    }
  }
  return std::max<std::uint64_t>(count, 1);
}

std::string build_vllm_command(const Json& input, std::uint16_t port) {
  const Json* overrides = member(input, "launch_overrides");
  if (overrides != nullptr && !overrides->is_object()) overrides = nullptr;

  std::vector<std::string> words;
  if (overrides != nullptr) {
    const Json* runner = member(*overrides, "runner");
    if (runner != nullptr && runner->is_string()) {
      std::string word = trim_unicode(runner->get_ref<const std::string&>());
      if (!word.empty()) words.push_back(std::move(word));
    }
  }
  words.emplace_back("--model");
  words.push_back(input_model_container_path(input));
  words.emplace_back("--port");
  words.push_back(std::to_string(port));
  if (overrides != nullptr) {
    push_vllm_default_chat_template_kwargs(words, member(*overrides, "default_enable_thinking"));
    push_launch_override_flags(words, *overrides, is_vllm_non_cli_launch_key);
  }

  std::optional<std::uint64_t> size;
  if (overrides != nullptr) size = non_negative_integer(member(*overrides, "tensor_parallel_size"));
  if (!size) size = non_negative_integer(member(input, "tensor_parallel_size"));
  if (!size) size = input_gpu_count_at_least_one(input);
  words.emplace_back("--tensor-parallel-size");
  words.push_back(std::to_string(*size));
  return shell_join(words);
}

std::vector<std::string> sglang_command_parts(const std::string& model_path, std::uint16_t port,
                                              std::uint64_t tensor_parallel_size,
                                              const Json* overrides) {
  std::vector<std::string> words = {"python3", "-m",      "sglang.launch_server",
                                    "--model-path", model_path, "--host",
                                    "0.0.0.0",  "--port", std::to_string(port)};
  if (overrides == nullptr || !overrides->is_object()) {
    words.emplace_back("--tp-size");
    words.push_back(std::to_string(tensor_parallel_size));
    return words;
  }
  push_launch_override_flags(words, *overrides, is_sglang_skipped_key);

  const Json* context = member(*overrides, "context_length");
  if (context == nullptr) context = member(*overrides, "max_model_len");
  if (context != nullptr) {
    std::string rendered = value_to_cli_string(*context);
    if (!trim_unicode(rendered).empty()) {
      words.emplace_back("--context-length");
      words.push_back(std::move(rendered));
    }
  }

  auto size = non_negative_integer(member(*overrides, "tp_size"));
  words.emplace_back("--tp-size");
  words.push_back(std::to_string(size.value_or(tensor_parallel_size)));
  return words;
}

std::string build_sglang_command(const Json& input, std::uint16_t port) {
  const Json* overrides = member(input, "launch_overrides");
  if (overrides != nullptr && !overrides->is_object()) overrides = nullptr;
  return shell_join(sglang_command_parts(input_model_container_path(input), port,
                                         input_gpu_count_at_least_one(input), overrides));
}

}  // namespace kelv
