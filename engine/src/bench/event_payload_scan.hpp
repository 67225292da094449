// What one server-sent event's JSON payload says about a chat-completions
// stream, read in one pass without building the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelv {

struct EventPayloadFacts {
  bool parsed = false;        // the payload is one valid JSON text
  bool usage_object = false;  // a top-level "usage" object was seen
  // Its "prompt_tokens", "completion_tokens" and "total_tokens" when they are
  // non-negative integers.
  std::optional<std::uint64_t> usage[3];
  // The first element of "choices" (or its "delta") carries non-empty text in
  // the first present of "content", "reasoning_content" and "reasoning".
  bool text = false;
  bool error_member = false;  // a top-level "error" that is not null
};

// A repeated key counts with its last value, as in the parsed object.
EventPayloadFacts scan_event_payload(std::string_view payload);

// The same through the general JSON reader alone. scan_event_payload reads
// the plain ASCII payloads that servers send with a quick reader of its own
// and leaves everything else (escapes, other characters, long numbers,
// anything it would have to reject) to the general reader; the two must
// agree.
EventPayloadFacts scan_event_payload_general(std::string_view payload);

}  // namespace kelv
