// Small text helpers shared by the whole engine: UTF-8, trimming, splitting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelv {

// Cuts at every separator; "a,,b" gives "a", "", "b"; "" gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator);
// Lines without their "\n" (and a "\r" before it); no empty last line for a
// trailing newline.
std::vector<std::string> split_lines(std::string_view text);
// The same lines as the text holds them, each with its "\n" (and "\r")
// when it has one: joined they give the text back.
std::vector<std::string_view> lines_with_endings(std::string_view text);

// Trims ASCII white space (space, \t, \n, \v, \f, \r).
std::string trim_ascii(std::string_view text);
// Trims Unicode White_Space characters at both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);
// Empty or Unicode white space only.
bool is_blank(std::string_view text);

std::string to_lower_ascii(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view needle);

bool is_valid_utf8(std::string_view bytes);
// Decodes UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Number of Unicode scalar values of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);
// The last `count` characters of valid UTF-8 text.
std::string utf8_last_chars(std::string_view text, std::size_t count);
// The first `count` characters of valid UTF-8 text.
std::string utf8_first_chars(std::string_view text, std::size_t count);

// Captured program output as text: lossy UTF-8, Unicode-trimmed, at most the
// last 4000 characters.
std::string command_output_text(std::string_view bytes);
// Program output as lossy UTF-8, Unicode-trimmed, whatever its length.
std::string decoded_trimmed(std::string_view bytes);

// Reads one JSON value (white space around it allowed). Failure gives
// `error_code` with the reader's description. Nesting deeper than 1000 levels
// is refused rather than risking the stack.
Result<nlohmann::json> parse_json_text(std::string_view text, std::string_view error_code);

// "<strerror text> (os error N)", thread-safe.
std::string os_error_text(int error_number);
// The error `code` with os_error_text(error_number) as its message.
EngineError os_error(std::string_view code, int error_number);

}  // namespace kelv
