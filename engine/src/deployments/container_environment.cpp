#include "deployments/container_environment.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "core/docker_words.hpp"
#include "core/json_text.hpp"
#include "core/json_lookup.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;


std::string non_empty_text_or_empty(const Json* value) {
  if (value == nullptr || !value->is_string()) return "";
  return value->get<std::string>();
}

// Label first, then the top-level member; the first non-empty text wins.
std::string identity_text(const Json& input, const char* label, const char* key) {
  std::string text = non_empty_text_or_empty(member(json_object_from(member(input, "labels")), label));
  if (text.empty()) text = non_empty_text_or_empty(member(input, key));
  return text;
}

// The matching below compares with ASCII words only ("gemma-4", "qwen3.6",
// "fp8", "nvfp4"); no non-ASCII letter lower-cases onto those letters, so
// ASCII lower-casing decides exactly as full Unicode lower-casing would.
std::string lowered(std::string_view text) { return to_lower_ascii(text); }

bool modelscope_switch(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      auto n = value->get<std::uint64_t>();
      // Beyond the signed 64-bit range: false.
      return n != 0 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return value->get<std::int64_t>() != 0;
  }
  if (value->is_string()) {
    std::string text = to_lower_ascii(trim_unicode(value->get_ref<const std::string&>()));
    return text == "1" || text == "on" || text == "yes" || text == "true";
  }
  return false;
}

std::string trimmed_text_or_empty(const Json* value) {
  if (value == nullptr || !value->is_string()) return "";
  return trim_unicode(value->get_ref<const std::string&>());
}

}  // namespace

Result<Json> merged_environment_for_runtime(std::string_view runtime, const Json& input) {
  Json merged = Json::object();
  for (const char* source : {"environment", "env"}) {
    const Json* vars = member(input, source);
    if (vars == nullptr || !vars->is_object()) continue;
    for (const auto& item : vars->items()) merged[item.key()] = item.value();
  }
  KELV_CHECK(check_environment_names(merged));
  for (auto& [name, value] : merged.items()) {
    if (value.is_null()) value = "";
    if (value.is_structured()) {
      return EngineError::make("invalid_environment_json",
                               "environment variable " + name + " must be a text, a number or a boolean, not " +
                                   (value.is_object() ? "an object" : "an array"));
    }
  }

  const Json overrides = json_object_from(member(input, "launch_overrides"));
  const std::string runtime_word = lowered(trim_unicode(runtime));
  const std::string model_id = lowered(identity_text(input, "kelvm.model_id", "model_id"));
  const std::string variant_id = lowered(identity_text(input, "kelvm.variant_id", "variant_id"));
  const Json* quantization_value = member(overrides, "quantization");
  const std::string quantization =
      quantization_value != nullptr && quantization_value->is_string()
          ? lowered(quantization_value->get_ref<const std::string&>())
          : std::string();

  std::map<std::string, std::string> derived;
  if (runtime_word == "vllm") {
    derived["VLLM_ENABLE_CUDA_COMPATIBILITY"] = "1";
    if (const Json* v = member(overrides, "enable_cuda_compatibility")) {
      if (auto flag = value_to_boolish(*v)) derived["VLLM_ENABLE_CUDA_COMPATIBILITY"] = *flag ? "1" : "0";
    }
    if (modelscope_switch(member(overrides, "use_modelscope"))) derived["VLLM_USE_MODELSCOPE"] = "True";
    std::string method = trimmed_text_or_empty(member(overrides, "worker_multiproc_method"));
    if (!method.empty()) derived["VLLM_WORKER_MULTIPROC_METHOD"] = method;
    if (const Json* v = member(overrides, "enable_v1_multiprocessing")) {
      if (auto flag = value_to_boolish(*v)) derived["VLLM_ENABLE_V1_MULTIPROCESSING"] = *flag ? "1" : "0";
    }
    std::string alloc = trimmed_text_or_empty(member(overrides, "pytorch_cuda_alloc_conf"));
    if (!alloc.empty()) derived["PYTORCH_CUDA_ALLOC_CONF"] = alloc;
  }
  if (quantization == "nvfp4" && starts_with(model_id, "gemma-4")) {
    derived["VLLM_NVFP4_GEMM_BACKEND"] = "emulation";
    derived["VLLM_USE_FLASHINFER_MOE_FP4"] = "0";
  }
  if (starts_with(model_id, "qwen3.6") && (quantization == "fp8" || contains(variant_id, "fp8"))) {
    derived["VLLM_TEST_FORCE_FP8_MARLIN"] = "1";
    derived["VLLM_USE_FLASHINFER_MOE_FP8"] = "0";
    derived["VLLM_MARLIN_USE_ATOMIC_ADD"] = "1";
    derived["VLLM_DISABLED_KERNELS"] = "CutlassFp8BlockScaledMMKernel";
  }

  for (const auto& [name, value] : derived) {
    if (!merged.contains(name)) merged[name] = value;
  }
  return merged;
}

}  // namespace kelv
