#include "support/pyyaml_reader.hpp"

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {

namespace {

// Reads one hex-encoded text per line of the file and answers one JSON line per
// text: {"docs": [...]} or {"error": "..."}. The bytes go to PyYAML as they
// are, so that its reader judges the encoding too.
constexpr const char* kPyYamlScript = R"(
import json, sys, yaml
out = sys.stdout
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    try:
        docs = list(yaml.load_all(data, Loader=yaml.SafeLoader))
        text = json.dumps({"docs": docs}, default=str, allow_nan=False)
    except Exception as error:
        text = json.dumps({"error": type(error).__name__ + ": " + str(error)[:200]})
    out.write(text + "\n")
)";

std::string hex_of(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  for (const char c : bytes) {
    out.push_back(kDigits[(static_cast<unsigned char>(c) >> 4) & 0xF]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

}  // namespace

std::vector<std::optional<nlohmann::ordered_json>> pyyaml_read_all(
    const std::vector<std::string>& texts) {
  std::string input;
  for (const std::string& text : texts) input += hex_of(text) + "\n";
  TempDir dir;
  write_file(dir / "corpus.hex", input);
  // Python's own encoding settings must not matter: no locale here.
  Command python("python3", {"-c", kPyYamlScript, (dir / "corpus.hex").string()});
  python.extra_env = {{"PYTHONIOENCODING", "utf-8"}};
  auto run = run_capture(python, "python_unavailable");
  std::vector<std::optional<nlohmann::ordered_json>> out;
  if (!run.ok() || run->exit_code != 0) {
    ADD_FAILURE() << "python3 with PyYAML did not run: "
                  << (run.ok() ? utf8_lossy(run->stderr_bytes) : run.error().message);
    return out;
  }
  for (const std::string& line : split_lines(run->stdout_bytes)) {
    if (line.empty()) continue;
    const auto answer = nlohmann::ordered_json::parse(line);
    out.push_back(answer.contains("docs") ? std::optional(answer["docs"]) : std::nullopt);
  }
  EXPECT_EQ(out.size(), texts.size()) << "PyYAML's answers";
  return out;
}

}  // namespace kelv::testing
