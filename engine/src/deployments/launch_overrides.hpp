// Launch overrides: the per-deployment JSON object of runtime settings. Most
// members become server flags; a fixed set configures the platform instead and
// never reaches a server's command line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelv {

// True for the keys of the overrides that are not vLLM command-line flags.
bool is_vllm_non_cli_launch_key(std::string_view key);

// The flag of one override key: "--" and the key with "_" turned into "-".
std::string launch_override_flag(std::string_view key);

// Appends the words of one override member: null and false nothing, true the
// flag alone, a text the flag and the text, any other value the flag and its
// compact JSON. A "speculative_config" text reading "[object Object]" (a
// serialised placeholder) gives nothing.
void push_launch_override_flag(std::vector<std::string>& words, std::string_view key,
                               const nlohmann::json& value);

// Appends every member of an overrides object for which `skip` is false, keys
// in byte order. Anything but an object appends nothing.
void push_launch_override_flags(std::vector<std::string>& words, const nlohmann::json& overrides,
                                const std::function<bool(std::string_view)>& skip);

// Appends "--default-chat-template-kwargs" and {"enable_thinking":true|false}
// when the value reads as a boolean; nothing when it is absent (null pointer)
// or reads as neither.
void push_vllm_default_chat_template_kwargs(std::vector<std::string>& words,
                                            const nlohmann::json* value);

}  // namespace kelv
