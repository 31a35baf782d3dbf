#pragma once
// The message model: one `body_part_t` per MIME part, the root being the
// message itself. Whoever holds the root owns the whole tree; subparts are
// held by value and know their parent through a plain back pointer.
//
// Raw text and lifetimes
//   A part reads its raw text through three pointers: the header block is
//   [header_begin, body_begin), the body [body_begin, body_end). For a root
//   they point into `raw_data` (shared by copies), into `temporary_body`, or
//   into a buffer of the caller's (`parse_body`), which must then outlive the
//   tree. A subpart made by decoding points into its parent's `decoded_body`,
//   which therefore never changes while the subparts exist: only editing
//   replaces both together.
//
// Laziness
//   Parsing reads the header block only. The first question that needs
//   subparts or body bytes (`num_subparts`, `subpart`, the walks, the sizes)
//   decodes the part once (`decode_body`): the transfer encoding is undone into
//   `decoded_body` and a multipart or message/rfc822 gets its subparts.
//   Charsets are converted to UTF-8 when text is asked for (`decode_text`).
//
// Nothing in the raw text makes parsing or decoding fail: every problem
// becomes a detail entry and the part gets the best reading there is. A
// broken invariant of the caller ("Fatal: " line, abort) is another matter.
//
// Text members use `no_header_value` for "not computed" or "not set"; header
// names are always lower case. Trees are used by one thread at a time.
#include <VezMIME/details.h>
#include <VezMIME/field_path.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct text_body_t;
struct html_segment_t;
class uuid_provider_t;
class event_callback_t; // the scripts manager's renderer interface

using byte_vector_t = std::vector<char>;
using body_headers_t = std::multimap<std::string, std::string>;

class body_part_t {
public:
  using text_provider_t = std::function<std::shared_ptr<text_body_t>(body_part_t& part, bool text_dirty)>;
  using predicate_t = std::function<bool(body_part_t&)>;
  using walk_block_t = std::function<void(body_part_t& part, bool& stop)>;

  // Subparts nested deeper than this are not parsed: their text stays one
  // undecoded body, so that hostile nesting cannot exhaust the stack of the
  // recursive walks, copies and destruction.
  static constexpr int max_nesting_depth = 100;
  // A container decoded holds a copy of its body for its subparts to read,
  // so nested containers hold the message's bytes once per level. Where the
  // bodies its containers hold would pass this many times the largest of
  // them (and a megabyte at least), a container is kept whole as at the
  // nesting limit.
  static constexpr std::size_t max_nested_copies = 16;
  // A multipart is split into at most this many subparts (a part costs about
  // a kilobyte, its text may be six bytes); the last one holds the rest.
  static constexpr std::size_t max_subparts = 10000;

  // -------------------------------------------------------------------------
  // Members, in the order the rest of the system expects them.

  bool text_dirty = false;              // the composer's text changed since the parts were built from it
  text_provider_t text_provider;        // the composer's text model for generation; cleared by init
  std::shared_ptr<text_body_t> attributed_text; // shared, never deep-copied
  std::function<bool(body_part_t*)> image_blocking_predicate; // on a root; empty means "block"
  std::string header_prefix;            // put before header names of field-path lookups ("removed-")
  std::map<std::string, std::string> related_parts; // Content-ID to raw text, on a root
  bool show_encoded_size = false;
  std::string html_as_markdown;         // Markdown rendering of an HTML body
  std::map<std::string, std::string> html_texts_ahead; // on a root: see html_text_ahead.h
  uint64_t pending_writes = 0;          // background writes of the part to disk
  bool regenerate_body = false;         // generation keeps the raw header block, writes the body anew
  std::string signature_stylesheet;
  bool to_be_signed = false;            // "Marked to be signed"
  bool signed_before_encryption = false;
  bool trust_keys_once = false;
  body_headers_t headers;               // lower-case name to decoded value, file order; "#" names are pseudo-headers
  std::set<std::string> updated_headers; // set or added since parsing
  // The "resent-" names set since the raw text was read, which generation
  // writes from the headers. Unlike `updated_headers`, which the store
  // clears once it has written a change, this stays as long as the raw
  // text does: the raw Resent- block is older than these values.
  std::set<std::string> resent_headers_set;
  std::map<int, std::shared_ptr<body_part_t>> deleted_subparts; // removed subparts with a store id, for undo
  bool has_changed = false;
  char const* header_begin = nullptr;
  char const* body_begin = nullptr;
  char const* body_end = nullptr;
  std::shared_ptr<byte_vector_t> raw_data; // owns the raw text when the part was made from a vector
  byte_vector_t temporary_body;         // raw text rebuilt for signing
  byte_vector_t decoded_body;           // empty: the raw body stands for it
  bool is_decoded = false;
  byte_vector_t canonical_text;
  bool is_canonicalized = false;
  bool has_canonical_text = false;
  byte_vector_t text_body_buffer;
  std::list<body_part_t> subparts;      // a list: adding a subpart never moves the others
  body_part_t* parent = nullptr;
  int64_t preferred_subpart = -1;
  std::string markdown_to_html;         // "yes", other values, or no_header_value: undecided
  int32_t unique_id = -1;               // > 0 from the store, <= -2 temporary, -1 none
  bool headers_only = false;            // built from a header block alone
  bool has_mime_preamble_part = false;
  std::string selected_html;
  std::string selected_text;
  std::string guessed_charset;          // no_header_value: not computed; empty: nothing found
  bool is_decrypted = false;
  bool is_security_processed = false;
  bool decrypt_option = false;
  event_callback_t* event_callback = nullptr; // not owned
  bool edit_mode = false;
  details::entries_t security_entries;
  std::map<details::details_t, details::entries_t> details;
  std::shared_ptr<uuid_provider_t> uuid_provider;
  int64_t image_width = -1;            // cache of get_image_width()

  // -------------------------------------------------------------------------
  // Construction and copying

  body_part_t();
  // Member-wise: headers, entries, byte vectors, strings and subparts are deep
  // copies; `attributed_text`, `raw_data`, `uuid_provider` and the parts in
  // `deleted_subparts` are shared. Ids, flags, the three raw pointers and
  // `parent` are copied unchanged, so the subparts of a copied tree still name
  // the source's parts as parents (call `update_parent_pointers(nullptr)` on
  // the copy's root), and copied subparts keep reading the source's decoded
  // bodies: the source must outlive a copy that reads their raw text.
  body_part_t(body_part_t const& rhs) = default;
  body_part_t& operator=(body_part_t const& rhs) = default;
  // Byte vectors and subparts move with their buffers and list nodes, so the
  // raw pointers of the subparts stay valid; their `parent` pointers do not
  // (see `update_parent_pointers`).
  body_part_t(body_part_t&& rhs) = default;
  // Marks the shared text model detached.
  ~body_part_t();

  // Makes `parent` (when not null) this part's parent and this part the parent
  // of each subpart, all the way down.
  void update_parent_pointers(body_part_t* parent);

  // Building (raw message parsing). `init()` resets the part and gives it a
  // fresh temporary id. The vector form takes the caller's bytes (leaving the
  // vector empty) into a new `raw_data`; the range form reads bytes the caller
  // keeps alive. `is_message` is set for a message being stored or opened,
  // clear for subparts.
  void init();
  void init(byte_vector_t& bytes, bool is_message);
  void init(char const* begin, char const* end, bool is_message);

  // Appends a subpart built over [first, last) (or over the vector's bytes,
  // which move into it) and returns it; it inherits `to_be_signed`.
  body_part_t& add_body_part(char const* first, char const* last);
  body_part_t& add_body_part(byte_vector_t& bytes);

  // -------------------------------------------------------------------------
  // Ids

  // The id; a part without one (-1) is a caller's error: "Fatal: " and abort.
  int32_t get_id() const;
  // The next temporary id of the process: -2, -3, ...
  static int32_t create_temp_id();

  // -------------------------------------------------------------------------
  // Header access. A field path's first component names the header (with
  // `header_prefix` in front); the field parsers derive the rest
  // ("content-type.parameter.split.charset"). Headers without a parser come
  // back as stored.

  // The first value, or `default_value` when there is none.
  std::string get_header(std::string const& path, std::string const& default_value) const;
  std::string get_header(field_path_t const& path, std::string const& default_value) const;
  // `get_header` with ASCII letters lower-cased (the marker stays as it is).
  // Views: the structure's fields are asked for by literal many times a
  // part, and none of them needs a string made for it.
  std::string get_header_lowercased(std::string_view path, std::string_view default_value) const;
  // Appends every value to `out`; true when there was at least one.
  bool get_header_bodies(field_path_t const& path, std::vector<std::string>& out) const;

  // Replaces every value of `name`. `no_header_value`, and the empty value for
  // any name but "#flags", "#imap-keywords" and "##tags", removes the field.
  // Records the name in `updated_headers` (not "##tags") and a "resent-"
  // name in `resent_headers_set`, clears the raw
  // pointers unless the name starts with "#" or "resent-" (generation then
  // writes the part from the model: a body not decoded yet is decoded first,
  // so that the model holds it), and sets `has_changed` (not for
  // "#root-body-part" and "#parse-error").
  void set_header(std::string const& name, std::string const& value);
  // Appends a value, with no bookkeeping at all.
  void add_header(std::string const& name, std::string const& value);
  // Replaces every value (`no_header_value` removes), with no bookkeeping.
  void silent_set_header(std::string const& name, std::string const& value);

  // -------------------------------------------------------------------------
  // Detail entries

  // Replaces the entries of a kind; true when they differ from the old ones
  // (count, order, any key or value). The kind stays present even when empty.
  bool set_details(details::details_t kind, details::entries_t const& entries);
  // The kind holds at least one entry.
  bool has_details(details::details_t kind) const;
  // The most severe "#priority" over all entries of all kinds (the argument
  // does not narrow the search), or empty.
  std::string max_details_level(details::details_t kind) const;

  // -------------------------------------------------------------------------
  // Types

  // Lower-cased "content-type.type", "text" when absent.
  std::string type() const;
  bool is_multi_part() const;
  bool is_text() const;
  bool is_html() const;
  bool is_message() const;

  // -------------------------------------------------------------------------
  // Decoding

  // Undoes the transfer encoding into `decoded_body` and, for a multipart or
  // message/rfc822, makes the subparts; at most once, and never on a part
  // that already has subparts (built by editing). Problems become the entries
  // of kind `details::decoding`. The flag has no effect.
  void decode_body(bool = false);
  // A multipart's transfer encoding after its subparts changed: "8bit" when a
  // direct subpart is 8bit, else none; then the same for the enclosing
  // multiparts.
  void update_mime_encoding();

  // -------------------------------------------------------------------------
  // Tree

  // Decodes first. A bad index is a caller's error: "Fatal: " and abort.
  std::size_t num_subparts();
  body_part_t& subpart(std::size_t index);

  // Post-order (subparts first); cannot be stopped.
  void foreach_part(std::function<void(body_part_t&)> const& block);
  // Pre-order, the part itself first; the first part the predicate accepts, or
  // null. A part is decoded only when the walk goes below it.
  body_part_t* find_body_part(predicate_t const& predicate);
  void filter_body_parts(std::vector<body_part_t*>& out, predicate_t const& predicate);

  // -------------------------------------------------------------------------
  // Sizes

  // The decoded body's size, or the raw body's when nothing was decoded.
  std::size_t decoded_size();
  // Bytes held by the tree: `raw_data` plus every decoded body.
  std::size_t space_usage();
  // The body's size once written in its Content-Transfer-Encoding, on the
  // wire: the quoted-printable body as it is, base64 from the estimate. An
  // unknown encoding warns and counts 0.
  std::size_t encoded_size() const;

  std::shared_ptr<uuid_provider_t> get_uuid_provider();

  // The tree on standard error, for debugging; the flag goes to the subparts.
  void dump(bool flag, int indent) const;

  // How many parts lie above this one.
  int depth() const;
  // Whether decoding keeps this part whole when it is a multipart or a
  // message/rfc822: at the nesting limit, or where its body and those its
  // containers hold would pass `max_nested_copies` times the largest.
  bool nests_too_deeply() const;

  // -------------------------------------------------------------------------
  // Type and header questions (part_queries.cc). They change nothing but the
  // caches `guessed_charset`, `image_width` and `related_parts`, and
  // decode subparts when they need them. A part without Content-Type is
  // text/plain.

  // "type/subtype", lower case.
  std::string mime_type() const;
  bool is_plain() const;
  // The raw headers hold a Resent-From field.
  bool is_resent() const;
  // Appends the Resent-To, then Resent-Cc, then Resent-Bcc addresses of the
  // topmost resent block only.
  void get_resent_recipients(std::vector<std::string>& out) const;
  // The addresses of Received "for" clauses and of the X-Original-To family
  // that `accept` takes, in header order, Delivered-To values last.
  // Duplicates stay. `accept` also sees the marker for a Received without
  // "for".
  std::vector<std::string> get_delivery_headers(std::function<bool(std::string const&)> const& accept) const;
  // The declared file name, reduced to its last path component. With
  // `fallback`, never empty and always with an extension ("Attachment.bin").
  std::string get_filename(bool fallback) const;
  // The charset to assume for undeclared 8-bit text of this part: guessed
  // from the raw header block, else from the enclosing parts; may be empty.
  std::string get_guessed_charset();
  // The Content-Type "markup" parameter the composer wrote ("markdown"),
  // lower case; of a multipart, its first subpart's; the marker for none.
  std::string markup();
  // "html" when the HTML alternative was generated from marked-up text, else
  // the marker.
  std::string markup_alternative();
  // An inline text/html part lies in this part, not inside an embedded message.
  bool has_generated_html();
  // The last multipart/alternative before the first text/plain (pre-order)
  // carries the composer's "embedded-html" header.
  bool has_embedded_header();
  // Following first subparts: the first text/plain part, or null.
  body_part_t* get_plain_text_body_part();
  // Pre-order: the first multipart/alternative, or null.
  body_part_t* first_multipart_alternative();
  // Content-ID to raw text of the related parts of a composed HTML body,
  // filled once into the root's map. Call it on the root.
  std::map<std::string, std::string> const& get_related_parts();
  // The width an image part is shown at: its pixel width, or its width in
  // points when it is stored at twice that (a high-resolution image); 0 for
  // anything that is no image we can read. Cached.
  int64_t get_image_width();

  // -------------------------------------------------------------------------
  // Editing (body_edit.cc). Every operation marks the part changed and, where
  // the raw text no longer describes it, clears the raw pointers: generation
  // then writes the part from the model. Types and subtypes are lower case;
  // `parameters` is appended to the Content-Type ("; " first) unless it is
  // `no_header_value`.

  // Gives the part the body [first, last) (decoded bytes, LF line ends) with
  // a fresh Content-Type and Content-Transfer-Encoding: UTF-8 text gets its
  // charset, a multipart a new boundary (its body becomes "#mime-preamble"),
  // text/plain may be flowed when `flow` allows it, a message/rfc822 is
  // parsed again, a root gets MIME-Version and X-Mailer.
  void set_body(std::string const& type, std::string const& subtype, std::string const& parameters,
    char const* first, char const* last, bool flow);
  // A new part before the subpart at `index` (at the end when it equals the
  // number of subparts), given the body when `first` is not null.
  body_part_t& insert_subpart(std::size_t index, std::string const& type, std::string const& subtype,
    std::string const& parameters, char const* first, char const* last, bool flow);
  // Once per part: an empty first subpart that stands for the preamble the
  // store numbered as a part of its own.
  void insert_mime_preamble_body_part();
  // Removes a subpart (one with a store id is kept in `deleted_subparts`); a
  // multipart left with one subpart collapses into it. A bad index is a
  // caller's error: "Fatal: " and abort.
  void delete_subpart_with_index(std::size_t index);
  // Keeps a copy of an inline image's raw text under its Content-ID, for the
  // HTML body's "cid:" references.
  void add_related_part(std::string const& content_id, char const* first, char const* last);
  // Makes the part text/html with the HTML, or multipart/related with the
  // HTML first and one subpart per "cid:" reference to a known related part.
  void set_html_body(char const* first, char const* last);

  // -------------------------------------------------------------------------
  // Attachments (attachments.cc). The container is the multipart/mixed or
  // multipart/related part whose first subpart shows the text and whose later
  // subparts are the attachments; signed and encrypted layers are passed on
  // the way to it.

  // The container, or null. With `clear`, this part's raw pointers are cleared
  // first (the message is then generated anew from the model).
  body_part_t* attachments_body_part(bool clear);
  // Subparts of the container after the first; 0 without container.
  std::size_t number_of_attachments();
  // Subpart index + 1 of the container. An index without attachment is a
  // caller's error: "Fatal: " and abort.
  body_part_t& attachment_at_index(std::size_t index);
  // Inserts the bytes as attachment number `index` of a draft and names it.
  // A part that is no container becomes a multipart/mixed holding its former
  // content first; a forwarded message with lines of 257 bytes or more is
  // re-encoded; a signed or encrypted draft gets it in its content part.
  body_part_t& insert_attachment(std::size_t index, std::string const& name, std::string const& type,
    std::string const& subtype, char const* first, char const* last);
  // One attachment for `append_attachments`: the arguments of
  // `insert_attachment`. `first` and `last` may point into `bytes`, which the
  // attachment then keeps until the next one is asked for.
  struct new_attachment_t {
    std::string name;
    std::string type;
    std::string subtype;
    char const* first = nullptr;
    char const* last = nullptr;
    byte_vector_t bytes;
  };
  // Adds attachments after the last one, each as `insert_attachment` at
  // `number_of_attachments()` adds it: `next(attachment)` fills in the next
  // one or returns false when there is none, and `added(part)` hears of each
  // new part before the next one is asked for. While the draft stays neither
  // signed nor encrypted, the multipart's transfer encoding (and those above
  // it) is worked out once for the whole run rather than for every
  // attachment over every part before it, so that thousands of attachments
  // take time in proportion to them.
  void append_attachments(std::function<bool(new_attachment_t&)> const& next,
    std::function<void(body_part_t&)> const& added);
  // The Content-Type's name parameter (other parameters stay) and an
  // "attachment" disposition with the file name; with `update_type`, the
  // type the name's extension stands for ("application/octet-stream" for an
  // unknown one).
  void set_attachment_name(std::string const& name, bool update_type);
  // Attachment `from` becomes attachment `to`; the others keep their order.
  void move_attachment(std::size_t from, std::size_t to);
  // Deletes attachment `index` after checking that it has the id and that
  // the draft has `expected_count` attachments; a mismatch is a caller's
  // error: "Fatal: " and abort.
  void delete_attachment_with_id(std::size_t index, int32_t id, std::size_t expected_count);

  // Undo copies for the store: a changed subpart gets a fresh temporary id
  // and its stored version is kept under its old id until expunged.
  body_part_t& re_add_subpart_with_index(std::size_t index);
  std::shared_ptr<body_part_t> deleted_subpart_with_id(int32_t id) const;
  void expunge_subpart_with_id(int32_t id);
  // Strips the part with the id somewhere below (or undoes that): its body
  // becomes a short text placeholder, its former header fields are kept
  // under "removed-" names with the time of removal, and a readable saved
  // file the caller names is linked with its hash. Undo restores the fields
  // over the raw body the caller kept. Waits for background writes of the
  // part; never touches parts the security analysis decrypted. True when it
  // stripped or restored.
  bool strip_subpart_or_undo_with_id(int32_t id, bool undo, std::string const& saved_file_url, char const* data,
    std::size_t size);

  // -------------------------------------------------------------------------
  // Security structure (security_structure.cc). Levels: "none", "sign",
  // "encrypt", "signAndEncrypt"; protocols: "OpenPGP", "S/MIME",
  // "OpenPGP (inlined)", "Unknown". Building and undoing refuse shapes they
  // were not made for (received mail can have any shape): the part is left
  // as it is and an entry of kind `details::security_generation` says why.

  std::string get_security_level();
  std::string get_security_protocol();
  // The subtype, or for multipart/mixed the security subtype of its first
  // signature or OpenPGP control part before any non-blank part ("signed",
  // "encrypted"), with that part's index and MIME type.
  std::string get_security_subtype(std::size_t* index = nullptr, std::string* mime_type = nullptr);
  // The part or one below it holds decrypted content.
  bool has_decrypted_subparts() const;
  // Marks the part (and everything below it) to be signed and rebuilds raw
  // text that signing would not survive (8-bit bytes, trailing blanks) as
  // quoted-printable. True when some text was rebuilt.
  bool mark_to_be_signed(bool flag);
  // Turns the part into the signed or encrypted structure of the protocol
  // ("OpenPGP", anything else is S/MIME) with its former content as a
  // subpart; the signature and the ciphertext are left for generation.
  void sign(std::string const& protocol);
  void encrypt(std::string const& protocol);
  // Undo `sign` and `encrypt`.
  void remove_signing();
  void remove_encryption();
  // The part takes over the headers and body of `part`, a part below it.
  void replace_with_body_part(body_part_t& part);
  // Makes generation sign and encrypt the OpenPGP structure again.
  void regenerate_openpgp_parts();
  // Adds an entry of kind `details::security_generation` saying that an edit
  // of the security structure was refused, and why.
  void note_refused_edit(std::string const& description, std::string const& context);

  // -------------------------------------------------------------------------
  // Dates and message ids (message_identity.cc)

  // Stamps the message: Date (or Resent-Date) from `seconds` in local time,
  // "#date", "#date-received", "#date-sent" and a new Message-ID (or
  // Resent-Message-ID). Nothing happens when the Date is already that one.
  void touch(long seconds);
  // `touch` with the send-later time ("#send-later-string"), else now.
  void reset_date();
  // Expands "$" variables in the header fields. Pseudo-headers are set with
  // their expanded values, other fields only when expansion changed them.
  // `block` is called with 0 once the message is complete.
  void expand(std::map<std::string, std::string> const& variables, std::function<void(unsigned long)> const& block);

  // -------------------------------------------------------------------------
  // Composer text bodies (composer_text.cc)

  // Makes `model` the draft's text (detaching the one it held), with the
  // part's "#markup" and "#markup-alternative" when it has them, and starts
  // the HTML generation (`html::generate_with_installed`); returns at once.
  // `block` gets 1 for each provisional result and 0 once the final one has
  // been applied; a result for a model detached meanwhile changes nothing.
  // Options: `fresh_date` stamps the message first, `persistent` asks for the
  // HTML to be stored and sent. An empty block or a null model is a caller's
  // error: "Fatal: " and abort.
  void set_text_body_with_attributes(std::shared_ptr<text_body_t> model, unsigned options,
    std::function<void(unsigned long)> block);
  // Builds or updates the MIME parts from the text and the HTML
  // (`no_header_value`: none) inside the draft's signing and encryption
  // layers: text/plain alone, or multipart/alternative with the text first;
  // in a mixed or related container only the first part changes. "embedded-
  // html" follows `embedded`. Shapes the composer never makes are broken
  // invariants ("Fatal: ", abort). Returns true.
  bool _set_text_body(text_body_t const& model, std::string const& html, std::string const& embedded,
    std::string const& parameters);
  // The editable text of the message (canonical UTF-8): of its text part, of
  // the decrypted content, or of the first part of its containers; empty for
  // a message without text. With `segments`, a draft's multipart/alternative
  // with "embedded-html" also gives back its embedded HTML segments, found in
  // the HTML alternative in document order. The vector belongs to the tree
  // and stays valid while the tree is unchanged.
  byte_vector_t const* text_body(std::vector<std::shared_ptr<html_segment_t>>* segments);
  std::string text_body_string();

  // -------------------------------------------------------------------------
  // Writing RFC 5322 text (generate.cc); every line ends in LF.

  // The part and everything below it. A part that holds its raw text is
  // copied unchanged (a resent one gets its Resent- block written first,
  // once); one built or changed in memory is written from its headers and
  // body.
  void generate_rfc822(unsigned options, byte_vector_t& out);
  // Asynchronous generation of a root (a part with a parent is a caller's
  // error: "Fatal: " and abort). With `fresh_date` the message is stamped
  // first. A draft whose text changed (`text_dirty`, or always with
  // `persistent`) first gets its parts rebuilt from its `text_provider`'s
  // model, which may finish later. Then the text is appended to `buffer`
  // (or, when it is null and `re_sign_encrypt` is set, to a new one) and
  // `completion` gets the part, whether the message changed (it was dirty,
  // or `re_sign_encrypt`) and the buffer written (null: nothing was written).
  // It is called at most once: never when a newer text model replaced this
  // one meanwhile. A dirty draft without provider is a caller's error.
  using completion_t = std::function<void(body_part_t& part, bool changed, std::shared_ptr<byte_vector_t> const& buffer)>;
  void generate_rfc822(unsigned options, std::shared_ptr<byte_vector_t> buffer, completion_t completion);
  // The header lines of this part alone (no empty line after them).
  void generate_rfc822_headers(byte_vector_t& out);
  // The body of this part alone.
  void generate_rfc822_body(unsigned options, byte_vector_t& out);
  // The part as a MIME entity: its Content-Type, Content-Transfer-Encoding,
  // Content-Disposition and "embedded-html" lines, an empty line, the body.
  void generate_rfc822_body_with_headers(unsigned options, byte_vector_t& out);

  // -------------------------------------------------------------------------
  // Canonical text (canonical_text.cc): UTF-8, line feeds only, flowed
  // paragraphs joined, quote prefixes normalised. Made once; problems become
  // the entries of kind `details::canonicalization`.

  void canonicalize_body();
  // The canonical text: `canonical_text` when the part has one of its own
  // (both null when it is empty), else the decoded body, else the raw body.
  char const* canonical_begin();
  char const* canonical_end();
  // The Markdown rendering of an HTML body into `html_as_markdown` (left
  // empty when the HTML cannot be read).
  void canonicalize_html();
  // A text part whose Content-Type format parameter is "flowed" ("fixed").
  bool is_format_flowed() const;
  bool is_format_fixed() const;

  // -------------------------------------------------------------------------
  // Display selection (display_selection.cc). Type and subtype arguments are
  // lower case; `no_header_value` matches any.

  // The subpart to display, or the number of subparts: display all of them.
  // A larger value is a stale user choice that the caller must not index with.
  std::size_t get_preferred_subpart(bool ignore_preference);
  // Calls `apply` on each displayed part of the type, a part before the
  // parts below it.
  void apply_to_displayed_mime_parts(std::string const& type, std::string const& subtype, bool all_parts,
    bool ignore_preference, std::function<void(body_part_t&)> const& apply);
  // Calls `apply` on every part of the type, pre-order.
  void apply_to_mime_parts(std::string const& type, std::string const& subtype, std::function<void(body_part_t&)> const& apply);
  bool displays_mime_part(std::string const& type, std::string const& subtype);
  // A displayed HTML part carries style attributes or a style element.
  bool has_styled_html();
  // Exactly one HTML part is displayed and it starts with a document header.
  bool uses_html_header();
  // HTML beside two separately secured regions, or HTML that is itself one:
  // the display sanitises it. Call it on the root.
  bool has_suspicious_html_parts();
  // A Markdown text part is to be rendered as HTML.
  bool do_markdown_to_html();

private:
  // Takes a subpart out of the tree: one with a store id is kept in
  // `deleted_subparts`, holding its own copy of its raw text.
  void remove_subpart(std::list<body_part_t>::iterator subpart);
  // `insert_subpart` before `at`; without `update_above`, the multipart's
  // transfer encoding and those above it are left for the caller to update.
  body_part_t& insert_new_subpart(std::list<body_part_t>::iterator at, std::string const& type,
    std::string const& subtype, std::string const& parameters, char const* first, char const* last, bool flow,
    bool update_above);
  // The present content moves into the first subpart of a new
  // multipart/mixed.
  void wrap_in_mixed_container();
  bool strip(std::string const& saved_file_url);
  bool undo_strip(char const* data, std::size_t size);
  // Forgets the body and everything derived from it (decoded body, canonical
  // text, cached answers).
  void forget_body();
  void restore_generation_details(char const* header, details::details_t kind);
  // Signing and encryption while writing (security_generation.cc), with
  // `re_sign_encrypt`: the structure follows "#security" and
  // "#security-protocol" when one of them was set. Returns what could not
  // be done (entries for the root's header).
  details::entries_t reconcile_security();
  void change_security(details::entries_t& problems);
  // The entries of the last generation, taken off the part.
  details::entries_t set_aside_security_entries();
  // An application/pkcs7-mime root gets its content encrypted, or in clear
  // when that fails. False when the part is not such a structure.
  bool encrypt_smime_root(unsigned options);
  // A multipart/signed or multipart/encrypted part gets its signature or
  // ciphertext part filled. True when the content part was signed: its
  // written text is in `signed_text`, to be written as it was signed.
  bool sign_or_encrypt_multipart(unsigned options, byte_vector_t& signed_text);
  // The "security-generation-detail" header of a root follows its entries
  // (with the problems of the reconciliation added); a change of the
  // entries is posted as "KsDidChangeDetails".
  void update_security_detail(details::entries_t const& previous, details::entries_t const& problems);
  void body_part_dump_body(char const* first, char const* last, int indent) const;
  void decode_subparts(std::string const& subtype, vez::error::handler_t& collector);
};

// Pre-order from `part`; the block may set the stop flag, which ends the walk
// at once. True when the walk was stopped.
bool foreach_body_part(body_part_t& part, body_part_t::walk_block_t const& block);

// A part that must not read the buffers of another tree (a kept or copied
// part) gets its own copy of its raw text; with `with_subparts`, every part
// below it too (a copy's subparts read its source's buffers).
void take_own_raw_text(body_part_t& part, bool with_subparts);

// 40 upper-case hexadecimal digits of the SHA-1 digest of the bytes; of a
// saved file's contents, to recognise the file again.
std::string hash_for_data(char const* first, char const* last);
std::string hash_for_saved_file(std::string const& contents);

// The name an attachment about to be inserted gets: a message is named by
// its subject (shortened to 20 bytes, "..." and 20 bytes when longer than 60,
// never cutting a character) plus ".eml"; a doubled ".pdf" is dropped.
void cleanup_attachment_name(std::string& name, std::string const& type, std::string const& subtype,
  char const* first, char const* last);

// The Content-Type parameters of a composed text part: "markup=markdown"
// and/or "math=asciimath" (joined by "; "), only for trusted text; the marker
// for none.
std::string create_parameters_string(bool trusted, bool markdown, bool math);

// -----------------------------------------------------------------------------
// Security structure (security_structure.cc)

namespace security { struct trust_t; }

// After an OpenPGP signature: the Content-Type's micalg becomes "pgp-" and the
// digest algorithm gpg used. A part without micalg is left alone (with a
// refused-edit entry).
void update_content_type_micalg(body_part_t& part, std::string const& algorithm);
// The evaluated signer of an S/MIME part (application/pkcs7-mime, or
// multipart/signed with a PKCS #7 signature) for the sender `address`, or
// null; what verification found is appended to `entries`.
std::shared_ptr<security::trust_t> cms_get_signer(body_part_t& part, std::string const& address, details::entries_t& entries);

// -----------------------------------------------------------------------------
// Entry functions

// A message over the caller's bytes, which must outlive the tree; with
// `decode`, every part is decoded at once.
std::shared_ptr<body_part_t> parse_body(char const* begin, char const* end, bool decode);
// A message that takes the vector's bytes (the vector is left empty); not decoded.
std::shared_ptr<body_part_t> copy_body_part(byte_vector_t& bytes);
// `copy_body_part`; with `decode`, the text parts are decoded (attachments stay
// as they are until asked for).
std::shared_ptr<body_part_t> create_body_part(byte_vector_t& bytes, bool decode);
// A message of which only the header block is known: an embedded message is
// not parsed.
std::shared_ptr<body_part_t> create_body_part_from_headers(byte_vector_t& bytes);
