// Command lines of the single-node model servers (vLLM, SGLang) of a compose
// service, and the SGLang words reused by the node launchers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelv {

// The model directory inside the container: "model_container_path", else
// "model" (non-empty texts), else "/model".
std::string input_model_container_path(const nlohmann::json& input);

// Number of non-empty text elements of the input's "gpu_devices" array, raised
// to 1 (also 1 when the member is missing or not an array).
std::uint64_t input_gpu_count_at_least_one(const nlohmann::json& input);

// The vLLM server line of a compose service, shell-joined: optional runner
// word, --model, --port, chat-template flag, override flags,
// --tensor-parallel-size.
std::string build_vllm_command(const nlohmann::json& input, std::uint16_t port);

// The SGLang server line of a compose service, shell-joined.
std::string build_sglang_command(const nlohmann::json& input, std::uint16_t port);

// "python3 -m sglang.launch_server" with model path, host, port, override
// flags, context length and tensor-parallel size. `overrides` null: none given.
std::vector<std::string> sglang_command_parts(const std::string& model_path, std::uint16_t port,
                                              std::uint64_t tensor_parallel_size,
                                              const nlohmann::json* overrides);

}  // namespace kelv
