/*
 * Checks the environment map that merged_environment_for_runtime derives from a runtime name and a
 * JSON input, and the error it gives instead for unusable values. The first table keeps input and
 * expected map as JSON text, parsed in the test body and compared whole, so an extra variable
 * fails a row just as a missing one does. The ModelScope test builds its input in code because it
 * varies the JSON type of a single setting. The refusal table runs each input under four runtimes,
 * so the error is shown not to depend on which of them is asked for.
 */
#include "deployments/container_environment.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelv {
namespace {

using nlohmann::json;

// Plain pointers are enough because rows hold string literals, or kFp4 and kFp8, which themselves
// point at literals that last for the whole program.
struct EnvCase {
  const char* name;
  const char* runtime;
  const char* input;
  const char* expected;  // the whole map
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of EnvCase;
// without it a failing row is shown as raw bytes. Streaming a null character pointer is undefined,
// hence the substitute text.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class MergedEnvironment : public ::testing::TestWithParam<EnvCase> {};

// Rows pin an order of strength: env beats environment, and both beat derived values. With
// environment {"A":"1","B":2} and env {"B":"3"} the result is A "1" and B "3". An explicit empty
// text also counts as set, so it keeps a derived value out.
TEST_P(MergedEnvironment, Derives) {
  const auto& c = GetParam();
  auto merged = merged_environment_for_runtime(c.runtime, json::parse(c.input));
  // The stop matters: the next line dereferences the result, which holds a map only on success.
  ASSERT_TRUE(merged.ok()) << merged.error().code << ": " << merged.error().message;
  // JSON equality ignores key order but not the difference between text, number and boolean, so 0
  // in place of "0" fails the row.
  EXPECT_EQ(*merged, json::parse(c.expected));
}

// The row using this runs under sglang, so the compatibility variable that vllm rows expect is
// absent.
const char* kFp4 = R"({"VLLM_NVFP4_GEMM_BACKEND":"emulation","VLLM_USE_FLASHINFER_MOE_FP4":"0"})";
// The rows using this run under ray, which shows that the model and the FP8 mark bring these four
// variables in without the vllm runtime.
const char* kFp8 =
    R"({"VLLM_TEST_FORCE_FP8_MARLIN":"1","VLLM_USE_FLASHINFER_MOE_FP8":"0","VLLM_MARLIN_USE_ATOMIC_ADD":"1",
        "VLLM_DISABLED_KERNELS":"CutlassFp8BlockScaledMMKernel"})";

// Row names become test names, so they must be unique and free of spaces and punctuation. In
// label_precedence the label qwen3.6-x outranks the model_id gemma-4, so variant fp8 yields kFp8.
// An empty label, or one that is the number 7, gives way to the top-level field. The variant
// int-FP8-dyn counts as FP8 though the mark sits inside it, while the quantization fp8_e4m3 does
// not.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergedEnvironment,
    ::testing::Values(
        EnvCase{"vllm_caps_spaces", " VLLM ", "{}", R"({"VLLM_ENABLE_CUDA_COMPATIBILITY":"1"})"},
        EnvCase{"ray_empty", "ray", "{}", "{}"},
        // Numbers and booleans keep their type; null is the empty text, never
        // a variable the container takes from compose's own environment.
        EnvCase{"scalar_types_kept", "ray", R"({"env":{"N":2,"F":0.5,"B":false,"S":"x"}})",
                R"({"N":2,"F":0.5,"B":false,"S":"x"})"},
        EnvCase{"null_is_empty_text", "ray", R"({"environment":{"DOCKER_HOST":null},"env":{"HOME":null}})",
                R"({"DOCKER_HOST":"","HOME":""})"},
        EnvCase{"null_does_not_hide_a_default", " vllm", R"({"env":{"VLLM_ENABLE_CUDA_COMPATIBILITY":null}})",
                R"({"VLLM_ENABLE_CUDA_COMPATIBILITY":""})"},
        EnvCase{"object_replaced_by_env_text", "ray", R"({"environment":{"A":{"x":1}},"env":{"A":"1"}})",
                R"({"A":"1"})"},
        EnvCase{"torchrun_empty", "torchrun_transformers", "{}", "{}"},
        EnvCase{"not_object_input", "ray", "[1,2]", "{}"},
        EnvCase{"env_over_environment", "ray", R"({"environment":{"A":"1","B":2},"env":{"B":"3"}})",
                R"({"A":"1","B":"3"})"},
        EnvCase{"number_kept", "ray", R"({"environment":{"B":2}})", R"({"B":2})"},
        EnvCase{"explicit_wins", "vllm", R"({"env":{"VLLM_ENABLE_CUDA_COMPATIBILITY":"0"}})",
                R"({"VLLM_ENABLE_CUDA_COMPATIBILITY":"0"})"},
        EnvCase{"explicit_wins_any_type", "vllm", R"({"environment":{"VLLM_ENABLE_CUDA_COMPATIBILITY":0}})",
                R"({"VLLM_ENABLE_CUDA_COMPATIBILITY":0})"},
        EnvCase{"cuda_compat_false", "vllm", R"({"launch_overrides":{"enable_cuda_compatibility":false}})",
                R"({"VLLM_ENABLE_CUDA_COMPATIBILITY":"0"})"},
        EnvCase{"cuda_compat_not_boolean", "vllm", R"({"launch_overrides":{"enable_cuda_compatibility":"x"}})",
                R"({"VLLM_ENABLE_CUDA_COMPATIBILITY":"1"})"},
        EnvCase{"vllm_overrides", "vllm",
                R"({"launch_overrides":{"worker_multiproc_method":"  spawn ","enable_v1_multiprocessing":"off",
                    "pytorch_cuda_alloc_conf":" expandable_segments:True ","use_modelscope":" On "}})",
                R"({"VLLM_ENABLE_CUDA_COMPATIBILITY":"1","VLLM_WORKER_MULTIPROC_METHOD":"spawn",
                    "VLLM_ENABLE_V1_MULTIPROCESSING":"0","PYTORCH_CUDA_ALLOC_CONF":"expandable_segments:True",
                    "VLLM_USE_MODELSCOPE":"True"})"},
        EnvCase{"blank_method", "vllm", R"({"launch_overrides":{"worker_multiproc_method":"   "}})",
                R"({"VLLM_ENABLE_CUDA_COMPATIBILITY":"1"})"},
        EnvCase{"vllm_keys_other_runtime", "sglang",
                R"({"launch_overrides":{"use_modelscope":true,"worker_multiproc_method":"spawn"}})", "{}"},
        EnvCase{"gemma_fp4_any_runtime", "sglang",
                R"({"model_id":"Gemma-4-27b","launch_overrides":{"quantization":"NVFP4"}})", kFp4},
        EnvCase{"gemma3_nothing", "sglang",
                R"({"model_id":"gemma-3-27b","launch_overrides":{"quantization":"nvfp4"}})", "{}"},
        EnvCase{"qwen_variant_fp8", "ray", R"({"model_id":"Qwen3.6-32B","variant_id":"int-FP8-dyn"})", kFp8},
        EnvCase{"qwen_quant_fp8", "ray", R"({"model_id":"qwen3.6","launch_overrides":{"quantization":"FP8"}})",
                kFp8},
        EnvCase{"qwen_quant_prefix_only", "ray",
                R"({"model_id":"qwen3.6","variant_id":"bf16","launch_overrides":{"quantization":"fp8_e4m3"}})",
                "{}"},
        EnvCase{"label_precedence", "ray",
                R"({"labels":{"kelvm.model_id":"qwen3.6-x"},"model_id":"gemma-4","variant_id":"fp8"})", kFp8},
        EnvCase{"empty_label_falls_back", "ray",
                R"({"labels":{"kelvm.model_id":"","kelvm.variant_id":7},"model_id":"qwen3.6","variant_id":"fp8"})",
                kFp8},
        EnvCase{"explicit_beats_workaround", "ray",
                R"({"model_id":"qwen3.6","variant_id":"fp8","env":{"VLLM_DISABLED_KERNELS":""}})",
                R"({"VLLM_TEST_FORCE_FP8_MARLIN":"1","VLLM_USE_FLASHINFER_MOE_FP8":"0","VLLM_MARLIN_USE_ATOMIC_ADD":"1",
                    "VLLM_DISABLED_KERNELS":""})"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Texts count as on after trimming and without regard to case, as " on " and "YeS" show, but
// "enabled" is not among the accepted words.
TEST(ModelScopeSwitch, Values) {
  struct Case {
    // Held as JSON so that each row keeps its own type: 1, 1.5 and "1" reach the function as
    // different kinds of value.
    json value;
    bool on;
  };
  // Nonzero integers such as 1 and -3 switch it on, yet the largest unsigned 64-bit value is
  // expected to be off, as are a fraction and an array.
  for (const auto& c : std::vector<Case>{{true, true},
                                         {1, true},
                                         {-3, true},
                                         {"YeS", true},
                                         {" on ", true},
                                         {"1", true},
                                         {false, false},
                                         {0, false},
                                         {"no", false},
                                         {"enabled", false},
                                         {1.5, false},
                                         {json::array({1}), false},
                                         {18446744073709551615ULL, false}}) {
    // The doubled braces matter: a list of pairs that start with a text becomes a JSON object,
    // while a single pair would become a two-element array.
    json input = {{"launch_overrides", {{"use_modelscope", c.value}}}};
    // Off means that the variable is absent, not that it is set to a false value. The runtime has
    // to be vllm, since the table above expects other runtimes to ignore this key.
    EXPECT_EQ(merged_environment_for_runtime("vllm", input)->contains("VLLM_USE_MODELSCOPE"), c.on)
        << c.value.dump();
  }
}

// An object or an array is no value a compose file can give a variable,
// nor one a container would see as meant: refused, naming the variable.
struct RefusedEnvCase {
  const char* name;
  const char* input;
  // Compared in full, so the variable name and the closing "an object" or "an array" are both part
  // of the contract.
  const char* message;
};

void PrintTo(const RefusedEnvCase& c, std::ostream* os) { *os << c.name; }

class RefusedEnvironment : public ::testing::TestWithParam<RefusedEnvCase> {};

TEST_P(RefusedEnvironment, FailsNamingTheVariable) {
  // These include runtimes that derive no variables of their own from an empty input, so the
  // refusal cannot hang on vllm handling.
  for (const char* runtime : {"vllm", "ray", "torchrun_transformers", "standard_http"}) {
    auto merged = merged_environment_for_runtime(runtime, json::parse(GetParam().input));
    // The runtime is printed because the test name identifies only the row, not the pass of this
    // loop.
    ASSERT_FALSE(merged.ok()) << runtime;
    EXPECT_EQ(merged.error().code, "invalid_environment_json");
    EXPECT_EQ(merged.error().message, GetParam().message);
  }
}

// An empty object is refused like a filled one, and a good variable beside a bad one does not
// rescue the input. Compare object_replaced_by_env_text above: there a text in env replaces the
// object first, and the input is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedEnvironment,
    ::testing::Values(
        RefusedEnvCase{"object", R"({"environment":{"OPTS":{"a":1}}})",
                       "environment variable OPTS must be a text, a number or a boolean, not an object"},
        RefusedEnvCase{"array_in_env", R"({"environment":{"A":"1"},"env":{"LIST":[1,2]}})",
                       "environment variable LIST must be a text, a number or a boolean, not an array"},
        RefusedEnvCase{"empty_object", R"({"env":{"E":{}}})",
                       "environment variable E must be a text, a number or a boolean, not an object"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
