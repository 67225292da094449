// Removing one service's block from the deployment compose file by whole
// lines, checked against a YAML reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelv {

// The text without the block(s) of `service` in the root's "services"
// mapping, every other byte as it was. The service headers are the keys at
// the indentation of the mapping's first line (two spaces, four, ...); the
// removed service's header is its name as a key, also quoted, tagged,
// explicit ("? web"), with a comment, an anchor or an inline value. A block
// ends only at a line that starts a new entry: a key at the headers'
// indentation (the next service, also tagged, with an anchor or explicit)
// or at the root's (`networks:`, `!!str x:`, `? x`), a document marker or a
// directive; lines that continue a flow collection, a quoted string, a block
// scalar or a plain value begun earlier never end it. Comments no deeper
// than the headers that lead only to the next entry stay. Where the last
// service of the mapping went, a line "{}" at the headers' indentation
// stands. The lines alone decide: see compose_text_without_service.
std::string remove_compose_service_block(std::string_view text, std::string_view service);

// The removal above once a YAML reader has confirmed it: the new text holds
// exactly the old documents less the service's entries, and only lines of
// those entries went. Refusals, before anything is touched:
// compose_anchor_in_use when the service's block defines an anchor that a
// line left in the file uses as an alias (also "<<: *name");
// compose_yaml_invalid when the file is not YAML; compose_removal_inexact
// when whole lines cannot take exactly that service out (a flow mapping, a
// service that a merge key brings in, ...).
Result<std::string> compose_text_without_service(std::string_view text, std::string_view service);

// The refusals of compose_text_without_service alone.
Result<void> check_compose_service_removal(std::string_view text, std::string_view service);

}  // namespace kelv
