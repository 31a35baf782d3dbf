#pragma once
// The header that marks the program's own placeholder messages (texts that
// stand in for a message it could not fetch or load) and the pseudo-header
// that says a message's sender wrote that header itself. Trees made for an
// upload or a copy carry both as headers; a stored message is asked through
// the store (store/placeholder.h), which keeps the pseudo-header as a column.
//
// Pure functions; any thread.
class body_part_t;

namespace placeholder {

inline constexpr char marker_header[] = "x-kestrion-dummy-message";
inline constexpr char sender_mark[] = "#sender-dummy-marker";

// Whether the tree's own headers make it a placeholder: "#dummy-message", or
// the marker header without the mark that its sender wrote it.
bool is_placeholder_tree(body_part_t const& tree);

} // namespace placeholder
