// Failed expectations on an EngineError show its code and message.
#pragma once

#include <ostream>

#include "core/result.hpp"

namespace kelv {

inline void PrintTo(const EngineError& error, std::ostream* os) {
  *os << error.code << ": " << error.message;
}

}  // namespace kelv
