/*
 * Runs the engine's compose-service verb for the torchrun runtime and checks the service entry it
 * prints. Each case is one engine run in which only the input JSON differs. The first suite
 * compares the complete command text of valid services, and the second the error code and message
 * of inputs that name no usable entry point or no service.
 */
#include <iosfwd>
#include <string>

#include <gtest/gtest.h>

#include "launchers/launcher_test_support.hpp"

namespace kelv::testing {
namespace {

struct ServiceCase {
  std::string label;
  std::string input;
  std::string command;
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.label; }

class TorchrunComposeService : public ::testing::TestWithParam<ServiceCase> {};

// The command is one string, not a list of words, so spacing and word order count in the
// comparison.
TEST_P(TorchrunComposeService, CommandIsTheTorchrunLine) {
  const auto run = run_engine({"runtime", "compose-service", "--runtime", "torchrun_transformers", "--input-json",
                               GetParam().input});
  ASSERT_TRUE(run.ok()) << GetParam().label << ": " << run.out;
  EXPECT_EQ(run.data().at("compose_service").at("command"), GetParam().command) << GetParam().label;
  EXPECT_EQ(run.data().at("compose_service").at("ipc"), "host");
}

// The process count follows the devices, two in the first row, and is 1 when no devices are given
// or when nproc_per_node is 0. The rendezvous port is the container port plus 1000 in these rows:
// 8000 gives 9000, while 65000 would give 66000, beyond the port range, and is held at 65535. The
// rendezvous id is the service name, whether it came as service or compose_svc. A module is
// started with -m, a script without it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TorchrunComposeService,
    ::testing::Values(
        ServiceCase{"module only",
                    R"({"service":"svc","image":"i","gpu_devices":["0","1"],"launch_overrides":{"torchrun_module":"srv"}})",
                    "torchrun --standalone --nnodes 1 --nproc-per-node 2 --node-rank 0 -m srv --model /model --host "
                    "0.0.0.0 --port 8000"},
        ServiceCase{"rendezvous at container port 8000",
                    R"({"service":"svc","image":"i","model_id":"qwen","launch_overrides":{"torchrun_module":"srv",)"
                    R"("torchrun_rdzv_backend":"c10d","max_model_len":4096}})",
                    "torchrun --standalone --nnodes 1 --nproc-per-node 1 --node-rank 0 --rdzv-backend c10d "
                    "--rdzv-endpoint 127.0.0.1:9000 --rdzv-id svc -m srv --model /model --host 0.0.0.0 --port 8000 "
                    "--served-model-name qwen --max-model-len 4096"},
        ServiceCase{"rendezvous at container port 65000 saturates the master port",
                    R"({"compose_svc":"svc2","image":"i","container_port":65000,"nproc_per_node":0,)"
                    R"("launch_overrides":{"torchrun_script":"serve.py","torchrun_rdzv_backend":"c10d"}})",
                    "torchrun --standalone --nnodes 1 --nproc-per-node 1 --node-rank 0 --rdzv-backend c10d "
                    "--rdzv-endpoint 127.0.0.1:65535 --rdzv-id svc2 serve.py --model /model --host 0.0.0.0 "
                    "--port 65000"}));

struct TorchrunServiceErrorCase {
  std::string label;
  std::string input;
  std::string code;
  std::string message;
};

void PrintTo(const TorchrunServiceErrorCase& c, std::ostream* os) { *os << c.label; }

class TorchrunComposeServiceErrors : public ::testing::TestWithParam<TorchrunServiceErrorCase> {};

// Code and message are both compared in full, so rewording an error breaks these cases.
TEST_P(TorchrunComposeServiceErrors, EntryPointChecks) {
  const auto run = run_engine({"runtime", "compose-service", "--runtime", "torchrun_transformers", "--input-json",
                               GetParam().input});
  EXPECT_EQ(run.exit_code, 1) << GetParam().label;
  EXPECT_EQ(run.error_code(), GetParam().code) << GetParam().label << ": " << run.out;
  EXPECT_EQ(run.error_message(), GetParam().message) << GetParam().label;
}

// An entry point counts only inside launch_overrides; the same key at the top level is ignored,
// and a module of blanks counts as absent. Giving both is an error here, whereas
// build_torchrun_command lets the module win. The last row lacks the service and the entry point
// and expects the service to be reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, TorchrunComposeServiceErrors,
    ::testing::Values(
        TorchrunServiceErrorCase{"no entry point", R"({"service":"s","image":"i"})", "missing_torchrun_entrypoint",
                  "torchrun runtime requires torchrun_script or torchrun_module"},
        TorchrunServiceErrorCase{"top-level script is not an entry point", R"({"service":"s","image":"i","torchrun_script":"a.py"})",
                  "missing_torchrun_entrypoint", "torchrun runtime requires torchrun_script or torchrun_module"},
        TorchrunServiceErrorCase{"blank module and no script", R"({"service":"s","image":"i","launch_overrides":{"torchrun_module":" "}})",
                  "missing_torchrun_entrypoint", "torchrun runtime requires torchrun_script or torchrun_module"},
        TorchrunServiceErrorCase{"both entry points",
                  R"({"service":"s","image":"i","launch_overrides":{"torchrun_module":"m","torchrun_script":"a.py"}})",
                  "ambiguous_torchrun_entrypoint",
                  "torchrun runtime accepts only one of torchrun_script or torchrun_module"},
        TorchrunServiceErrorCase{"service is checked before the entry point", R"({"image":"i"})", "missing_service",
                  "input-json requires service or compose_svc"}));

}  // namespace
}  // namespace kelv::testing
