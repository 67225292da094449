// What the program knows about itself before the main loop runs: names, the
// built-in page and the icon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelv::console {

inline constexpr std::string_view kProductName = "Lirune.Ai管家";
inline constexpr std::string_view kProductVersion = "1.0.13";
inline constexpr std::string_view kPackageName = "kelvmanager-console";
inline constexpr std::string_view kPackageDescription = "Lirune.Ai管家 cross-platform console shell";
inline constexpr const char* kApplicationId = "ai.lirune.kelvmanager.Console";

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string builtin_page;  // the bytes of "/index.html"
  WindowIcon icon;
};

// Assembles the context from the embedded assets; an error means the program
// was built with broken assets.
Result<AppContext> build_app_context();

// Builds the context on its own thread with an 8 MiB stack and waits for it.
// A failure to start the thread or to build the context is printed on
// standard error and ends the process with status 101.
AppContext build_app_context_on_thread();

}  // namespace kelv::console
