/*
 * Checks how a JSON object of launch overrides becomes command-line words for a model server.
 * Three layers are tested: which keys are kept off the vllm command line, how one key and value
 * become words, and how a whole object is walked with a skip predicate. The chat template switch
 * has its own conversion and is tested apart. Each check starts from an empty word list and
 * compares the entire result, so a stray extra word fails too.
 */
#include "deployments/launch_overrides.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelv {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

TEST(VllmNonCliKeys, KnownKeysAreSkippedOthersAreFlags) {
  for (const char* key : {"runner", "tensor_parallel_size", "default_enable_thinking", "use_modelscope",
                          "pytorch_cuda_alloc_conf", "draft_model_container_path", "container_port",
                          "wan_default_offload_model", "zimage_attention_backend", "cosyvoice_mode"}) {
    EXPECT_TRUE(is_vllm_non_cli_launch_key(key)) << key;
  }
  // Near misses count as ordinary flags: the match is exact, so a capital letter, a trailing space
  // or a mere prefix such as "wan_default" must not be treated as a known key.
  for (const char* key : {"max_num_seqs", "Runner", "runner ", "", "quantization", "tp_size",
                          "speculative_config", "wan_default"}) {
    EXPECT_FALSE(is_vllm_non_cli_launch_key(key)) << key;
  }
}

struct FlagCase {
  const char* name;
  const char* key;
  json value;
  Words expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure output; the null check
// matters because streaming a null char pointer is undefined.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class FlagRule : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagRule, OneMember) {
  Words words;
  push_launch_override_flag(words, GetParam().key, GetParam().value);
  EXPECT_EQ(words, GetParam().expected);
}

// Null and false add nothing, true adds the bare flag, and other values add flag and text, where
// an empty string still takes a word. The "[object Object]" text is dropped for speculative_config
// even with spaces around it, but kept for other_config. Case names become test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, FlagRule,
    ::testing::Values(
        FlagCase{"null", "kv_cache_dtype", nullptr, {}},
        FlagCase{"false", "enforce_eager", false, {}},
        FlagCase{"true", "enforce_eager", true, {"--enforce-eager"}},
        FlagCase{"text_untrimmed", "quantization", " fp8 ", {"--quantization", " fp8 "}},
        FlagCase{"empty_text", "served_model_name", "", {"--served-model-name", ""}},
        FlagCase{"integer", "max_num_seqs", 8, {"--max-num-seqs", "8"}},
        FlagCase{"fraction", "gpu_memory_utilization", 0.9, {"--gpu-memory-utilization", "0.9"}},
        FlagCase{"array", "cuda_graph_sizes", json::array({1, 2}), {"--cuda-graph-sizes", "[1,2]"}},
        FlagCase{"object", "speculative_config", json{{"method", "ngram"}},
                 {"--speculative-config", R"({"method":"ngram"})"}},
        FlagCase{"placeholder_text", "speculative_config", "  [object Object] ", {}},
        FlagCase{"placeholder_other_key", "other_config", "[object Object]",
                 {"--other-config", "[object Object]"}},
        FlagCase{"case_kept", "Max_Len", 1, {"--Max-Len", "1"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(FlagRule, MembersInByteOrderWithSkips) {
  json overrides = json::parse(R"({"b":1,"a":true,"Z":"z","_x":true,"skip_me":1})");
  Words words;
  push_launch_override_flags(words, overrides, [](std::string_view k) { return k == "skip_me"; });
  // Byte order puts "Z" (0x5A) before "_" (0x5F) before "a" (0x61). "_x" gives three dashes: the
  // "--" prefix plus its underscore turned into a dash.
  EXPECT_EQ(words, (Words{"--Z", "z", "---x", "--a", "--b", "1"}));
}

TEST(FlagRule, NonObjectOverridesGiveNothing) {
  for (const json& value : {json(nullptr), json("text"), json::array({1}), json(3)}) {
    Words words;
    push_launch_override_flags(words, value, nullptr);
    EXPECT_TRUE(words.empty()) << value.dump();
  }
}

TEST(ChatTemplateFlag, ReadsBooleanWords) {
  const std::string on = R"({"enable_thinking":true})";
  const std::string off = R"({"enable_thinking":false})";
  struct Case {
    json value;
    Words expected;
  };
  // Text is read trimmed and without regard to case, so " YES " is on and "0" is off, yet the
  // number 1 and unknown words add nothing.
  for (const auto& c : std::vector<Case>{{true, {"--default-chat-template-kwargs", on}},
                                         {false, {"--default-chat-template-kwargs", off}},
                                         {" YES ", {"--default-chat-template-kwargs", on}},
                                         {"0", {"--default-chat-template-kwargs", off}},
                                         {"maybe", {}},
                                         {1, {}},
                                         {nullptr, {}}}) {
    Words words;
    push_vllm_default_chat_template_kwargs(words, &c.value);
    EXPECT_EQ(words, c.expected) << c.value.dump();
  }
  Words words;
  // A null pointer, unlike the JSON null above, stands for no value at all and must also add
  // nothing.
  push_vllm_default_chat_template_kwargs(words, nullptr);
  EXPECT_TRUE(words.empty());
}

}  // namespace
}  // namespace kelv
