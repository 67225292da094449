/*
 * Turns a JSON object of launch overrides into command-line words appended to the caller's vector.
 * The keys are sorted, offered to the caller's skip test, then written one at a time by a rule
 * chosen from the value's JSON type. The key table is not consulted along that path: a caller who
 * wants those keys left out has to pass a skip that says so.
 */
#include "deployments/launch_overrides.hpp"

#include <algorithm>
#include <array>

#include "core/json_text.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

// The size is fixed by hand: lowering the entries without it leaves an empty key at the end, which
// would match "".
constexpr std::array<std::string_view, 33> kVllmNonCliKeys = {
    "runner",
    "tensor_parallel_size",
    "default_enable_thinking",
    "use_modelscope",
    "enable_cuda_compatibility",
    "worker_multiproc_method",
    "enable_v1_multiprocessing",
    "pytorch_cuda_alloc_conf",
    "draft_model_host_path",
    "draft_model_container_path",
    "container_port",
    "estimated_memory_mb",
    "generation_timeout_sec",
    "sample_rate",
    "prompt_text",
    "prompt_wav_path",
    "instruct_text",
    "cosyvoice_mode",
    "default_size",
    "guidance_scale",
    "num_inference_steps",
    "zimage_compile",
    "zimage_cpu_offload",
    "zimage_attention_backend",
    "wan_output_dir",
    "wan_default_seed",
    "wan_default_t5_cpu",
    "wan_default_frame_num",
    "wan_default_sample_steps",
    "wan_default_sample_shift",
    "wan_default_sample_guide_scale",
    "wan_default_convert_dtype",
    "wan_default_offload_model",
};

}  // namespace

bool is_vllm_non_cli_launch_key(std::string_view key) {
  return std::find(kVllmNonCliKeys.begin(), kVllmNonCliKeys.end(), key) != kVllmNonCliKeys.end();
}

std::string launch_override_flag(std::string_view key) {
  std::string flag = "--";
  for (char c : key) flag.push_back(c == '_' ? '-' : c);
  return flag;
}

void push_launch_override_flag(std::vector<std::string>& words, std::string_view key,
                               const nlohmann::json& value) {
  if (value.is_null()) return;
  if (value.is_boolean()) {
    // True gives the bare flag and false gives no word, so {"a_b":true} becomes just "--a-b".
    if (value.get<bool>()) words.push_back(launch_override_flag(key));
    return;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // JavaScript's text for an object turned into a string: the settings are already lost, so the
    // flag is dropped too.
    if (key == "speculative_config" && trim_unicode(text) == "[object Object]") return;
    words.push_back(launch_override_flag(key));
    // One word whatever spaces it holds; an empty string still follows its flag.
    words.push_back(text);
    return;
  }
  words.push_back(launch_override_flag(key));
  words.push_back(value_to_cli_string(value));
}

void push_launch_override_flags(std::vector<std::string>& words, const nlohmann::json& overrides,
                                const std::function<bool(std::string_view)>& skip) {
  if (!overrides.is_object()) return;
  std::vector<std::string> keys;
  keys.reserve(overrides.size());
  for (const auto& item : overrides.items()) keys.push_back(item.key());
  // Byte order: std::string compares through char_traits<char>, i.e. as
  // unsigned bytes.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    // An empty std::function throws when called, so it is tested first and then skips nothing.
    if (skip && skip(key)) continue;
    push_launch_override_flag(words, key, overrides.at(key));
  }
}

void push_vllm_default_chat_template_kwargs(std::vector<std::string>& words,
                                            const nlohmann::json* value) {
  if (value == nullptr) return;
  auto flag = value_to_boolish(*value);
  if (!flag) return;
  words.emplace_back("--default-chat-template-kwargs");
  // Unlike a boolean override, false is written out here; only an undecided value adds nothing.
  words.emplace_back(*flag ? R"({"enable_thinking":true})" : R"({"enable_thinking":false})");
}

}  // namespace kelv
