#pragma once
// The message HTML generator: one message, given as the root of its body-part
// tree, becomes an ordered list of display parts (display_part.h), each one
// complete document of one kind. The viewer keeps one generator per message
// view and sets its options before the first run; the composer's preview and
// the controller make one per call.
//
// The tree walk decides which parts are produced and in which order: the
// headers of the message and of every embedded message, the details of every
// walked part right after its headers, signed and encrypted layers by their
// protected content, alternatives by the preferred one (a calendar part is
// shown beside it), everything else inline or as an attachment part. After
// the walk, attachment parts move to the front or the end of their message
// level (`attachments_location`).
//
// Every document but the raw source and a message's own complete HTML
// document is written inside the common frame (`copy_html_wrapper_begin` and
// `_end`). The steps of each kind live in their own sources: headers
// (headers_documents.cc over headers_block.h), inline bodies (inline_body.cc,
// plain_text_body.cc), details (details_table.cc), attachments and the raw
// source (attachments_table.cc, raw_view.cc).
//
// Main thread only. A broken invariant of the caller (a run started while
// parts are held, an unknown kind to regenerate, a part of a message not
// being edited with an id below -1) prints a "Fatal: " line and aborts.
#include <display/display_part.h>

#include <VezMIME/details.h>
#include <VezMIME/image_sizes.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class body_part_t;
class event_callback_t;
class values_data_source_generator_t;

namespace html {

class generator_t {
public:
  using output_t = std::back_insert_iterator<std::string>;
  // Receives a display part whose document was completed after `run`
  // returned (a plain-text body rendered later), on the main thread.
  using update_callback_t = std::function<void(mime::part_ptr_t const& part)>;

  // ---------------------------------------------------------------------
  // Options, set by the owner before the first run.

  update_callback_t update_callback;
  // Detail kinds to show (bits of details::details_t, 128 for the display
  // details below); 0 shows all.
  uint32_t details_mask = 0;
  attachments_location_t attachments_location = attachments_location_t::first;
  bool raw_source = false; // the raw source instead of the parsed message
  bool printing = false;   // printing or export: no details
  bool composer = false;   // the composer's preview
  uint8_t headers = 1;     // 1: the formatted headers of the root; other values: none
  event_callback_t* event_callback = nullptr;                 // bundle filter chains; null: none
  values_data_source_generator_t* values_generator = nullptr; // header values for the headers block
  std::string font_name;
  float font_size = 0;
  std::string font_setting_name; // user default that holds the message font

  // ---------------------------------------------------------------------
  // Working state, visible to the steps of every kind. Between calls
  // `level`, `mime_depth` and `message_level` are 0 and `parts` is empty.

  mime::parts_t parts;
  std::size_t level = 0;          // TAB indentation of the lines written
  std::size_t mime_depth = 0;     // depth of the part being walked
  std::size_t message_level = 0;  // embedded messages and decrypted layers around it
  bool draft = false;             // the message is being edited; set by `run`

  generator_t() = default;
  generator_t(generator_t const&) = delete;
  generator_t& operator=(generator_t const&) = delete;

  // ---------------------------------------------------------------------
  // Entry points

  // The display parts of the whole message; `parts` is left empty, so the
  // same generator can run again.
  mime::parts_t run(body_part_t& root);
  // The one display part of `kind` (headers, body or details) for the part,
  // or null when the step made none or more than one.
  mime::part_ptr_t regenerate_html(body_part_t& part, type_t kind);
  // Entries the viewer shows with the part's own, as kind 128; an empty list
  // removes them.
  void set_display_details(int32_t id, details::entries_t const& entries);
  // One framed attachments document listing the parts in list order; empty
  // for no parts. `parts` is the same before and after.
  std::string generate_attachments_html(mime::parts_t const& attachments);

  // ---------------------------------------------------------------------
  // Steps, each appending display parts to `parts`.

  void generate(body_part_t& part); // the tree walk
  // The formatted headers of the part (the user's header layout over the
  // values of `values_generator`); none when printing leaves them out.
  void generate_headers(body_part_t& part);
  // Every field of the part's own header block (`own_block`) or of the
  // header blocks that make up its body.
  void generate_all_headers(body_part_t& part, bool own_block);
  void generate_inline(body_part_t& part);
  void generate_details(body_part_t& part);
  void generate_attachment(body_part_t& part);
  void generate_raw(body_part_t& message);
  // A plain-text body: the document is written at once with a placeholder
  // and completed when the composition renderer answers, possibly later.
  void canonical_to_html(body_part_t& part, char const* first, char const* last);

  // ---------------------------------------------------------------------
  // Output operations

  // Appends a display part of `kind` for the part at the current levels and
  // returns an iterator appending to its document.
  output_t create_output_iterator(body_part_t& part, type_t kind);
  mime::part_t& current_part() { return *parts.back(); }
  // `level` TABs, the line, a line feed.
  void copy_line(std::string_view line, output_t& out) const;
  void copy_html_wrapper_begin(body_part_t& part, output_t& out, bool dark, bool theme);
  void copy_html_wrapper_end(body_part_t& part, output_t& out);
  // Marks the last display part complete unless a script still works on it.
  void analyze_generated_html(body_part_t& part);

  // The raw layout: the text escaped inside "<pre class="raw"><code>".
  static void raw_to_html(char const* first, char const* last, std::string& out);

private:
  void walk_content(body_part_t& part, std::string const& type, std::string const& subtype, std::size_t count);
  void walk_embedded_message(body_part_t& part, std::string const& subtype, std::size_t count);
  void regroup();
  void write_html_body(body_part_t& part);
  void write_picture(body_part_t& part);
  void write_enriched(body_part_t& part);
  // The part's text in the raw layout, as a document of its own.
  void write_raw_body(body_part_t& part);
  bool suspicious_structure(body_part_t& part);

  // The widths of the message's images, for every plain-text part of one
  // run: they are the same for each, and finding them walks every part.
  std::shared_ptr<image_sizes_t> image_sizes_of(body_part_t& root);
  std::shared_ptr<image_sizes_t> _image_sizes;
  body_part_t const* _image_sizes_root = nullptr;

  std::map<int32_t, details::entries_t> _display_details;
  bool _suspicious_checked = false;
  bool _suspicious = false;
};

// Appends the display parts of one message level to `result`: for `last` the
// other parts, then the attachment parts; for `first` the first other part
// when it is a headers part, then the attachment parts, then the rest. Any
// other location is a broken invariant.
void group_merge(mime::parts_t& other, mime::parts_t& attachments, mime::parts_t& result,
  attachments_location_t location);

} // namespace html
