// Deterministic names of the containers the engine starts for replicas.
#pragma once

#include <string>
#include <string_view>

namespace kelv {

inline constexpr std::string_view kRayHeadPrefix = "kelvm-ray-head";
inline constexpr std::string_view kRayWorkerPrefix = "kelvm-ray-worker";
inline constexpr std::string_view kVllmDistPrefix = "kelvm-vllm-dist";
inline constexpr std::string_view kTorchrunPrefix = "kelvm-torchrun";
inline constexpr std::string_view kSglangPrefix = "kelvm-sglang";
inline constexpr std::string_view kReplicaPrefix = "kelvm-replica";

// prefix + "-" + raw with every character other than an ASCII letter, digit,
// "_" or "-" turned into one "-" (per character, not per byte), cut to 120
// characters. The same inputs always give the same name.
std::string managed_container_name(std::string_view prefix, std::string_view raw);

}  // namespace kelv
