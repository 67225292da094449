/*
 * Pins the exact command lines built from a deployment's JSON settings for the vLLM and SGLang
 * servers. Each table row carries a JSON text and the line it must yield; the suite's one test
 * body parses the text, calls the builder with a fixed port and compares the whole string, so flag
 * order, quoting and spacing all count. The last test checks the SGLang words as a list, before
 * any quoting or joining could hide a wrong split.
 */
#include "deployments/server_command_lines.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelv {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

struct LineCase {
  // Becomes the last part of the test's name, so it must be unique within its suite and hold only
  // letters, digits and underscores; GoogleTest refuses a duplicate.
  const char* name;
  // Parsed inside the test body, so malformed JSON throws there and fails that one case.
  const char* input;
  // Long lines are split into adjacent literals that the compiler joins, so a piece needs its
  // trailing space: without it "fp8" and "--tensor-parallel-size" would run together.
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase. The null check matters because streaming a null char pointer is undefined.
void PrintTo(const LineCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

// A fixture of its own, because a TEST_P body runs for every row instantiated on its fixture;
// sharing one would send SGLang rows through the vLLM builder.
class VllmLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(VllmLine, Builds) {
  EXPECT_EQ(build_vllm_command(json::parse(GetParam().input), 8000), GetParam().expected);
}

// Overrides come out in the sorted key order of nlohmann::json, not as written: enforce_eager
// precedes max_num_seqs, and "Upper" precedes "lower" by byte value. True gives a bare flag; false
// and null give none. The parallel size is taken from the override, then the top-level setting,
// then the device texts, then 1. In tp_text_falls_through "2" is text and -1 is not positive, so
// three devices give 3, yet a numeric override of 0 beats a top-level 4. A runner is trimmed, then
// quoted as a single word.
INSTANTIATE_TEST_SUITE_P(
    Cases, VllmLine,
    ::testing::Values(
        LineCase{"defaults", "{}", "--model /model --port 8000 --tensor-parallel-size 1"},
        LineCase{"flags_in_key_order",
                 R"({"launch_overrides":{"max_num_seqs":8,"enforce_eager":true,"enable_prefix_caching":false,
                     "kv_cache_dtype":null,"quantization":"fp8"}})",
                 "--model /model --port 8000 --enforce-eager --max-num-seqs 8 --quantization fp8 "
                 "--tensor-parallel-size 1"},
        LineCase{"speculative_placeholder",
                 R"({"launch_overrides":{"speculative_config":" [object Object] "}})",
                 "--model /model --port 8000 --tensor-parallel-size 1"},
        LineCase{"speculative_object",
                 R"({"launch_overrides":{"speculative_config":{"method":"ngram","n":2}}})",
                 "--model /model --port 8000 --speculative-config '{\"method\":\"ngram\",\"n\":2}' "
                 "--tensor-parallel-size 1"},
        LineCase{"runner_trimmed", R"({"launch_overrides":{"runner":"  vllm serve  "}})",
                 "'vllm serve' --model /model --port 8000 --tensor-parallel-size 1"},
        LineCase{"runner_word", R"({"launch_overrides":{"runner":" serve "}})",
                 "serve --model /model --port 8000 --tensor-parallel-size 1"},
        LineCase{"runner_blank", R"({"launch_overrides":{"runner":"   "}})",
                 "--model /model --port 8000 --tensor-parallel-size 1"},
        LineCase{"runner_number", R"({"launch_overrides":{"runner":3}})",
                 "--model /model --port 8000 --tensor-parallel-size 1"},
        LineCase{"non_object_overrides", R"({"launch_overrides":["x"],"tensor_parallel_size":3})",
                 "--model /model --port 8000 --tensor-parallel-size 3"},
        LineCase{"model_path_precedence", R"({"model_container_path":"/m x","model":"/other"})",
                 "--model '/m x' --port 8000 --tensor-parallel-size 1"},
        LineCase{"model_fallback", R"({"model_container_path":"","model":"/other"})",
                 "--model /other --port 8000 --tensor-parallel-size 1"},
        LineCase{"gpu_texts", R"({"gpu_devices":["0","1"]})",
                 "--model /model --port 8000 --tensor-parallel-size 2"},
        LineCase{"gpu_numbers", R"({"gpu_devices":[0,1]})",
                 "--model /model --port 8000 --tensor-parallel-size 1"},
        LineCase{"gpu_empty_text", R"({"gpu_devices":["","3"]})",
                 "--model /model --port 8000 --tensor-parallel-size 1"},
        LineCase{"tp_override_zero", R"({"launch_overrides":{"tensor_parallel_size":0},"tensor_parallel_size":4})",
                 "--model /model --port 8000 --tensor-parallel-size 0"},
        LineCase{"tp_text_falls_through",
                 R"({"launch_overrides":{"tensor_parallel_size":"2"},"tensor_parallel_size":-1,"gpu_devices":["a","b","c"]})",
                 "--model /model --port 8000 --tensor-parallel-size 3"},
        LineCase{"tp_fraction_falls_through", R"({"tensor_parallel_size":1.5})",
                 "--model /model --port 8000 --tensor-parallel-size 1"},
        LineCase{"thinking_false", R"({"launch_overrides":{"default_enable_thinking":false}})",
                 "--model /model --port 8000 --default-chat-template-kwargs '{\"enable_thinking\":false}' "
                 "--tensor-parallel-size 1"},
        LineCase{"thinking_not_boolean", R"({"launch_overrides":{"default_enable_thinking":"perhaps"}})",
                 "--model /model --port 8000 --tensor-parallel-size 1"},
        LineCase{"non_cli_keys_dropped",
                 R"({"launch_overrides":{"use_modelscope":true,"container_port":9,"Upper":1,"lower":true}})",
                 "--model /model --port 8000 --Upper 1 --lower --tensor-parallel-size 1"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

class SglangLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SglangLine, Builds) {
  EXPECT_EQ(build_sglang_command(json::parse(GetParam().input), 30000), GetParam().expected);
}

// Presence of context_length decides, not its value: an empty text suppresses the flag even with
// max_model_len at 4096, and null is printed as null. For --tp-size a numeric tp_size override
// wins; in skip_list_and_tp two devices give 2 although tensor_parallel_size says 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, SglangLine,
    ::testing::Values(
        LineCase{"defaults", "{}",
                 "python3 -m sglang.launch_server --model-path /model --host 0.0.0.0 --port 30000 --tp-size 1"},
        LineCase{"context_length_wins",
                 R"({"launch_overrides":{"context_length":32768,"max_model_len":4096}})",
                 "python3 -m sglang.launch_server --model-path /model --host 0.0.0.0 --port 30000 "
                 "--context-length 32768 --tp-size 1"},
        LineCase{"max_model_len", R"({"launch_overrides":{"max_model_len":4096}})",
                 "python3 -m sglang.launch_server --model-path /model --host 0.0.0.0 --port 30000 "
                 "--context-length 4096 --tp-size 1"},
        LineCase{"empty_context_length", R"({"launch_overrides":{"context_length":"","max_model_len":4096}})",
                 "python3 -m sglang.launch_server --model-path /model --host 0.0.0.0 --port 30000 --tp-size 1"},
        LineCase{"null_context_length", R"({"launch_overrides":{"context_length":null}})",
                 "python3 -m sglang.launch_server --model-path /model --host 0.0.0.0 --port 30000 "
                 "--context-length null --tp-size 1"},
        LineCase{"skip_list_and_tp",
                 R"({"gpu_devices":["0","1"],"tensor_parallel_size":8,"launch_overrides":{"speculative_config":{"a":1},
                     "container_port":1,"estimated_memory_mb":2,"draft_model_host_path":"/d","mem_fraction_static":0.8}})",
                 "python3 -m sglang.launch_server --model-path /model --host 0.0.0.0 --port 30000 "
                 "--mem-fraction-static 0.8 --tp-size 2"},
        LineCase{"tp_size_override", R"({"launch_overrides":{"tp_size":4}})",
                 "python3 -m sglang.launch_server --model-path /model --host 0.0.0.0 --port 30000 --tp-size 4"},
        LineCase{"tp_size_text_ignored", R"({"launch_overrides":{"tp_size":"4"}})",
                 "python3 -m sglang.launch_server --model-path /model --host 0.0.0.0 --port 30000 --tp-size 1"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SglangParts, WithoutOverridesEndsWithTpSize) {
  Words words = sglang_command_parts("/m", 31000, 4, nullptr);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(words, (Words{"python3", "-m", "sglang.launch_server", "--model-path", "/m", "--host", "0.0.0.0",
                          "--port", "31000", "--tp-size", "4"}));
  // This makes a JSON string value, nothing is parsed: a valid pointer to something that is not an
  // object.
  json not_object = "x";
  // Overrides of the wrong type must act like a null pointer, adding no words and raising no
  // error.
  EXPECT_EQ(sglang_command_parts("/m", 31000, 4, &not_object), words);
}

}  // namespace
}  // namespace kelv
