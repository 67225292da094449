#include "bench/stream_metric_state.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "frame/text.hpp"

namespace kelv {

namespace {

using Json = nlohmann::json;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_both(std::string_view text) {
  text = trim_start(text);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A usage counter counts only as a non-negative integer literal.
std::optional<std::uint64_t> usage_count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// The text of the first choice: its "delta" when the key is there, else the
// choice itself; the first present of "content", "reasoning_content" and
// "reasoning" decides.
bool choice_has_text(const Json& payload) {
  auto choices = payload.find("choices");
  if (choices == payload.end() || !choices->is_array() || choices->empty()) return false;
  const Json& first = choices->front();
  const Json* source = &first;
  if (first.is_object()) {
    auto delta = first.find("delta");
    if (delta != first.end()) source = &*delta;
  }
  if (!source->is_object()) return false;
  for (const char* key : {"content", "reasoning_content", "reasoning"}) {
    auto it = source->find(key);
    if (it == source->end()) continue;
    return it->is_string() && !it->get_ref<const std::string&>().empty();
  }
  return false;
}

}  // namespace

void StreamMetricState::feed(std::string_view piece) {
  bytes += static_cast<std::uint64_t>(piece.size());
  if (is_valid_utf8(piece)) {
    pending.append(piece);
  } else {
    pending += utf8_lossy(piece);
  }
  std::size_t begin = 0;
  for (;;) {
    const std::size_t lf = pending.find('\n', begin);
    if (lf == std::string::npos) break;
    std::string_view line(pending.data() + begin, lf - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parse_line(line);
    begin = lf + 1;
  }
  if (begin > 0) pending.erase(0, begin);
  if (pending.size() > kBenchMaxBufferBytes) {
    overflowed = true;
    std::string().swap(pending);
  }
}

void StreamMetricState::parse_line(std::string_view line) {
  line = trim_start(line);
  std::string wide;  // only for lines that begin with non-ASCII white space
  if (!line.empty() && static_cast<unsigned char>(line.front()) >= 0x80) {
    wide = trim_unicode(line);
    line = wide;
  }
  constexpr std::string_view kData = "data:";
  if (line.substr(0, kData.size()) != kData) return;
  std::string_view payload = trim_both(line.substr(kData.size()));
  std::string wide_payload;
  if (!payload.empty() && (static_cast<unsigned char>(payload.front()) >= 0x80 ||
                           static_cast<unsigned char>(payload.back()) >= 0x80)) {
    wide_payload = trim_unicode(payload);
    payload = wide_payload;
  }
  if (payload.empty() || payload == "[DONE]") return;
  const Json value = Json::parse(payload.begin(), payload.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return;

  auto usage = value.find("usage");
  if (usage != value.end() && usage->is_object()) {
    if (auto n = usage_count(*usage, "prompt_tokens")) usage_prompt_tokens = n;
    if (auto n = usage_count(*usage, "completion_tokens")) usage_completion_tokens = n;
    if (auto n = usage_count(*usage, "total_tokens")) usage_total_tokens = n;
  }
  if (!choice_has_text(value)) return;
  if (content_chunks != std::numeric_limits<std::uint64_t>::max()) ++content_chunks;
  if (!ttft_ms) {
    ttft_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
}

}  // namespace kelv
