// `infra qdrant-start` and `infra qdrant-stop`: docker starts or stops the
// vector-database container, which is created outside the engine.
#pragma once

#include <string>
#include <string_view>

#include "core/options.hpp"
#include "core/result.hpp"

namespace kelv {

inline constexpr std::string_view kQdrantContainer = "kelvmanager-qdrant";

// `docker <action> kelvmanager-qdrant`; `action` is "start" or "stop". A
// failed run gives the code "qdrant_" + action.
Result<std::string> qdrant_control(std::string_view action);

Result<std::string> infra_qdrant_start(const Options& options);
Result<std::string> infra_qdrant_stop(const Options& options);

}  // namespace kelv
