#include "generate.h"

#include "field_parser.h"
#include "field_parser_registry.h"
#include "header_line.h"
#include "header_lookup.h"
#include "part_queries.h"
#include "text_body.h"
#include "transfer_encode.h"
#include "which_mime_encoding.h"

#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t unfolded_line_limit = 77;
constexpr std::size_t fold_width = 78;
// RFC 5322 allows 998 octets on a line; a longer token is cut.
constexpr std::size_t longest_token_piece = 998;

std::array<char const*, 18> const ordered_headers = {
  "from", "to", "cc", "bcc", "subject", "date", "reply-to", "x-mailer", "message-id", "in-reply-to", "references",
  "mime-version", "content-description", "content-disposition", "content-id", "content-type",
  "content-transfer-encoding", "embedded-html",
};

std::array<char const*, 6> const resent_headers = {
  "resent-from", "resent-to", "resent-cc", "resent-bcc", "resent-date", "resent-message-id",
};

std::array<char const*, 4> const bodypart_headers = {
  "content-type", "content-transfer-encoding", "content-disposition", "embedded-html",
};

void append(byte_vector_t& out, std::string_view text)
{
  out.insert(out.end(), text.begin(), text.end());
}

void append(std::string& out, std::string_view text)
{
  out.append(text);
}

// The parser whose elements are the places where the field may be folded.
field_parser_t const* splitter_for(std::string const& name, bool& parameterised)
{
  parameterised = false;
  field_parsers_init const& parsers = loaded_field_parsers();
  if(field_parser_t const* parser = parsers.field_parser_for_field_path(string_to_field_path(name + ".split")))
    return parser;
  if(field_parser_t const* parser = parsers.field_parser_for_field_path(string_to_field_path(name + ".parameter.split")))
  {
    parameterised = true;
    return parser;
  }
  return parsers.field_parser_for_field_path(string_to_field_path("#any-header.split"));
}

// Where the token whose scan begins at `scan` ends (the line's end at the
// latest).
std::size_t token_end(std::string_view line, std::size_t scan, field_parser_t const* splitter)
{
  while(scan < line.size() && line[scan] == ' ')
    ++scan;
  char const* const first = line.data();
  char const* const last = line.data() + line.size();
  if(splitter && splitter->pattern())
  {
    regexp::match_t const match = regexp::search(*splitter->pattern(), first, last, first + scan);
    if(match && static_cast<std::size_t>(match.end()) > scan)
      return match.end();
  }
  else if(splitter && splitter->header_value_function())
  {
    char const* cursor = first + scan;
    header::match_t const element = splitter->header_value_function()(cursor, last);
    if(!element.empty() && cursor > first + scan)
      return cursor - first;
  }
  if(scan < line.size() && line[scan] == ' ')
    ++scan;
  std::size_t const space = line.find(' ', scan);
  return space == std::string_view::npos ? line.size() : space;
}

// Where a token longer than `room` bytes ends its line: before its last blank
// within reach that follows other text, so that unfolding gives the token
// back as it was (a token of many encoded words, say); without one, after
// `room` bytes, moved back to the start of a UTF-8 character it would split.
std::size_t cut_of_long_token(std::string_view token, std::size_t room)
{
  std::size_t const text = std::min(token.find_first_not_of(" \t"), token.size());
  for(std::size_t blank = room; blank > text; --blank)
  {
    if(is_blank(token[blank]))
      return blank;
  }
  std::size_t cut = room;
  while(cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80)
    --cut;
  return cut > 0 ? cut : room;
}

template <typename Out>
void write_token(std::string_view token, std::size_t& column, Out& out)
{
  // Blanks that end a field stay on its last line: folded, they would make a
  // line of nothing but blanks, which RFC 5322 forbids and which some readers
  // take for the empty line that ends the header block.
  bool const only_blanks = token.find_first_not_of(" \t") == std::string_view::npos;
  if(column + token.size() <= fold_width || (only_blanks && column + token.size() <= longest_token_piece))
  {
    append(out, token);
    column += token.size();
    return;
  }
  // The blank that starts a folded line counts towards its length.
  std::size_t lead = 0;
  if(column != 0)
  {
    append(out, "\n");
    // A tab starts a folded line as well as a space does.
    if(!is_blank(token.front()))
    {
      append(out, " ");
      lead = 1;
    }
  }
  while(lead + token.size() > longest_token_piece)
  {
    std::size_t const piece = cut_of_long_token(token, longest_token_piece - lead);
    append(out, token.substr(0, piece));
    token.remove_prefix(piece);
    // Folded before a blank, the line goes on with it; cut inside a word, the
    // next line needs one.
    lead = is_blank(token.front()) ? 0 : 1;
    append(out, lead ? "\n " : "\n");
  }
  append(out, token);
  column = lead + token.size();
}

template <typename Out>
void fold(std::string_view line, Out& out)
{
  std::size_t const colon = line.find(':');
  bool parameterised = false;
  field_parser_t const* const splitter = splitter_for(text::ascii_lowercase(std::string(line.substr(0, colon))), parameterised);

  std::size_t scan = colon + 1;
  if(parameterised)
  {
    std::size_t const semicolon = line.find(';', scan);
    scan = semicolon == std::string_view::npos ? line.size() : semicolon;
  }
  std::size_t column = 0;
  std::size_t start = 0;
  while(start < line.size())
  {
    std::size_t end = token_end(line, scan, splitter);
    if(end <= start)
      end = line.size();
    write_token(line.substr(start, end - start), column, out);
    start = scan = end;
  }
}

// The first stored value, or null.
std::string const* stored_first(body_part_t const& part, std::string const& name)
{
  auto const found = part.headers.find(name);
  return found == part.headers.end() ? nullptr : &found->second;
}

bool is_known_encoding(std::string const& encoding)
{
  return encoding == "7bit" || encoding == "8bit" || encoding == "quoted-printable" || encoding == "base64";
}

// In Markdown the text refers to its images by "cid:" URL: a related part the
// text no longer names becomes an attachment without Content-ID, one it
// names is shown inline, and the container is multipart/related exactly when
// all of its later parts are inline. Parameters of the fields stay.
void fix_markdown_attachments(body_part_t& container)
{
  decode_if_possible(container);
  if(container.subparts.empty() || container.subparts.front().markup() != "markdown")
    return;
  byte_vector_t const* const text = container.subparts.front().text_body(nullptr);
  std::string_view const source(text->data(), text->size());
  bool all_inline = true;
  for(auto subpart = std::next(container.subparts.begin()); subpart != container.subparts.end(); ++subpart)
  {
    decode_if_possible(*subpart);
    std::string const reference = "cid:" + subpart->get_header("content-id.split", no_header_value);
    bool const referenced = source.find(reference) != std::string_view::npos;
    all_inline = all_inline && referenced;
    std::string const wanted = referenced ? "inline" : "attachment";
    std::string const current = subpart->get_header("content-disposition.type", "");
    if(text::ascii_lowercase(current) != wanted)
    {
      std::string const value = subpart->get_header("content-disposition", "");
      subpart->set_header("content-disposition", wanted + value.substr(std::min(current.size(), value.size())));
    }
    if(!referenced)
      subpart->set_header("content-id", no_header_value);
  }
  // Only the media type changes: a boundary may hold the word too.
  std::string const value = container.get_header("content-type", "");
  std::size_t const semicolon = value.find(';');
  std::string const wanted = std::string("multipart/") + (all_inline ? "related" : "mixed");
  std::string const changed = wanted + (semicolon == std::string::npos ? "" : value.substr(semicolon));
  if(changed != value)
    container.set_header("content-type", changed);
}

// One field of a resent block as the text holds it, continuation lines
// included; its name in lower case.
struct resent_field_t {
  std::string name;
  char const* first;
  char const* last;
};

std::vector<resent_field_t> resent_fields(char const* first, char const* last)
{
  std::vector<resent_field_t> fields;
  for(char const* line = first; line < last;)
  {
    char const* end = static_cast<char const*>(std::memchr(line, '\n', last - line));
    end = end ? end + 1 : last;
    while(end < last && (*end == ' ' || *end == '\t'))
    {
      char const* const next = static_cast<char const*>(std::memchr(end, '\n', last - end));
      end = next ? next + 1 : last;
    }
    char const* const colon = std::find(line, end, ':');
    std::string name(line, colon);
    while(!name.empty() && (name.back() == ' ' || name.back() == '\t'))
      name.pop_back();
    if(colon != end && !name.empty())
      fields.push_back({ text::ascii_lowercase(name), line, end });
    line = end;
  }
  return fields;
}

// A redirect sets the Resent- fields; a received message that was resent
// elsewhere is kept as it came.
bool has_updated_resent_header(body_part_t const& part)
{
  return !part.resent_headers_set.empty();
}

void note_repair(body_part_t& part, std::string const& description, std::string const& context)
{
  part.details[details::decoding].push_back({ { "description", description }, { "context", context } });
}

// A multipart needs a boundary to be read back; received text may lack one
// (its body was read as a single part). The other parameters stay.
void give_boundary(body_part_t& part)
{
  std::string content_type = part.mime_type();
  std::vector<std::string> parameters;
  part.get_header_bodies(string_to_field_path("content-type.parameter.split"), parameters);
  for(std::string const& parameter : parameters)
  {
    std::string const name = text::ascii_lowercase(text::trim(parameter.substr(0, parameter.find('=')), " \t"));
    if(name != "boundary")
      content_type += "; " + parameter;
  }
  content_type += "; boundary=\"" + new_mime_boundary() + "\"";
  part.set_header("content-type", content_type);
}

// RFC 5322 allows 998 octets on a line; only an encoding can carry more.
bool has_overlong_line(body_part_t& part)
{
  decode_if_possible(part);
  byte_vector_t const& body = part.decoded_body;
  std::size_t line = 0;
  for(char const c : body)
  {
    line = c == '\n' ? 0 : line + 1;
    if(line > longest_token_piece)
      return true;
  }
  return false;
}

// What the model holds but the writer could not write as it is: a leaf in a
// transfer encoding we cannot produce (its body would be lost) or with lines
// longer than its 7bit or 8bit encoding allows, a container
// in an encoding that its delimiter lines and subparts are not written in, a
// multipart without boundary. Each gets a form that reads back as the same
// part, and an entry says what was changed.
void make_writable(body_part_t& part)
{
  std::string const encoding = part.get_header_lowercased("content-transfer-encoding", "7bit");
  if(part.is_multi_part() || part.is_message())
  {
    if(encoding != "7bit" && encoding != "8bit" && encoding != "binary")
    {
      note_repair(part, "Transfer encoding of a container part replaced", encoding);
      part.set_header("content-transfer-encoding", no_header_value);
      decode_if_possible(part);
      if(part.is_multi_part())
        part.update_mime_encoding();
    }
    if(part.is_multi_part() && part.get_header("content-type.parameter.split.boundary", "").empty())
    {
      decode_if_possible(part);
      note_repair(part, "Missing MIME boundary added", part.mime_type());
      give_boundary(part);
    }
    return;
  }
  if((encoding == "7bit" || encoding == "8bit") && has_overlong_line(part))
  {
    std::string const& chosen = which_mime_encoding(part.decoded_body.data(),
      part.decoded_body.data() + part.decoded_body.size(), part.type(),
      part.get_header_lowercased("content-type.subtype", "plain"), 0);
    std::string const written = chosen == "base64" ? chosen : "quoted-printable";
    note_repair(part, "Line too long for its transfer encoding; written as " + written, encoding);
    part.set_header("content-transfer-encoding", written);
    return;
  }
  if(!is_known_encoding(encoding))
  {
    decode_if_possible(part);
    std::string const& chosen = which_mime_encoding(part.decoded_body.data(),
      part.decoded_body.data() + part.decoded_body.size(), part.type(),
      part.get_header_lowercased("content-type.subtype", "plain"), 0);
    note_repair(part, "Unknown transfer encoding replaced by " + chosen, encoding);
    part.set_header("content-transfer-encoding", chosen == "7bit" ? no_header_value : chosen);
  }
}

// A received multipart keeps its boundary when written again; a part whose
// written text now holds a line starting with its delimiter (a changed body
// in a plain encoding) would split there when read back.
bool holds_delimiter(byte_vector_t const& text, std::string_view delimiter)
{
  std::string_view const view(text.data(), text.size());
  for(std::size_t line = 0; line < view.size();)
  {
    if(view.substr(line).starts_with(delimiter))
      return true;
    std::size_t const end = view.find('\n', line);
    if(end == std::string_view::npos)
      break;
    line = end + 1;
  }
  return false;
}

// Subparts are written before the multipart's own header, which names the
// boundary their text must not hold.
std::vector<byte_vector_t> write_subparts(body_part_t& part, unsigned options)
{
  std::vector<byte_vector_t> written;
  for(auto& subpart : part.subparts)
    subpart.generate_rfc822(options, written.emplace_back());
  return written;
}

bool needs_new_boundary(body_part_t const& part, std::vector<byte_vector_t> const& written)
{
  std::string const delimiter = "--" + part.get_header("content-type.parameter.split.boundary", "");
  return std::any_of(written.begin(), written.end(),
    [&](byte_vector_t const& text) { return holds_delimiter(text, delimiter); });
}

void write_multipart_body(body_part_t& part, std::vector<byte_vector_t> const& written, byte_vector_t& out)
{
  if(std::string const* preamble = stored_first(part, "#mime-preamble"))
    append(out, *preamble);
  std::string const delimiter = "--" + part.get_header("content-type.parameter.split.boundary", "");
  for(byte_vector_t const& text : written)
  {
    append(out, "\n");
    append(out, delimiter);
    append(out, "\n");
    out.insert(out.end(), text.begin(), text.end());
  }
  append(out, "\n");
  append(out, delimiter);
  append(out, "--\n");
}

template <typename Out>
void write_header_line(std::string const& name, std::string const& value, bool encode, Out& out)
{
  if(name.empty() || name.front() == '#')
    return;
  std::optional<std::string> const line = construct_header_line(name, value, encode);
  if(!line)
    return;
  if(line->size() <= unfolded_line_limit)
    append(out, *line);
  else
    fold(*line, out);
  append(out, "\n");
}

} // namespace

void generate_rfc822_header(std::string const& name, std::string const& value, byte_vector_t& out)
{
  write_header_line(name, value, !vez::defaults::get_bool("KsSMTPUTF8Enabled"), out);
}

void write_encoded_header_line(std::string const& name, std::string const& value, std::string& out)
{
  write_header_line(name, value, true, out);
}

void body_part_t::generate_rfc822(unsigned options, byte_vector_t& out)
{
  if(text_dirty)
  {
    std::fprintf(stderr, "Fatal: Unexpectedly not ready to generate message (re_sign_encrypt: %d)\n",
      (options & generate::re_sign_encrypt) ? 1 : 0);
    std::abort();
  }
  bool const re_sign_encrypt = (options & generate::re_sign_encrypt) != 0;
  details::entries_t const problems = re_sign_encrypt ? reconcile_security() : details::entries_t();

  if(header_begin && body_begin && body_end)
  {
    if(regenerate_body)
    {
      regenerate_body = false;
      if(!is_multi_part())
      {
        out.insert(out.end(), header_begin, body_begin);
        generate_rfc822_body(options, out);
        return;
      }
      decode_if_possible(*this);
      std::vector<byte_vector_t> const written = write_subparts(*this, options);
      if(!needs_new_boundary(*this, written))
      {
        out.insert(out.end(), header_begin, body_begin);
        write_multipart_body(*this, written, out);
        return;
      }
      // The raw header names the old boundary: the header is written anew.
      give_boundary(*this);
      generate_rfc822_headers(out);
      append(out, "\n");
      write_multipart_body(*this, written, out);
    }
    else if(is_resent() && has_updated_resent_header(*this))
    {
      // A block written by an earlier generation is not repeated: what of it
      // was not changed is taken as it stands. The values of the headers
      // hold every block of the text, an earlier sender's below the trace
      // fields or right below this one too, and only the changed ones
      // belong to this block; the earlier blocks go on as they came. The
      // raw text stays as it was read, so that the next generation of the
      // same tree (a draft saved again from the composer) still finds this
      // block whole, and writes what was set since it was read again.
      char const* const block_end = header_parser::newest_resent_block_end(header_begin, body_begin);
      std::vector<resent_field_t> const written = resent_fields(header_begin, block_end);
      for(char const* name : resent_headers)
      {
        if(resent_headers_set.contains(name))
        {
          auto const [first, last] = headers.equal_range(name);
          for(auto it = first; it != last; ++it)
            generate_rfc822_header(name, it->second, out);
          continue;
        }
        for(resent_field_t const& field : written)
        {
          if(field.name == name)
            out.insert(out.end(), field.first, field.last);
        }
      }
      for(resent_field_t const& field : written)
      {
        bool const known = std::find(resent_headers.begin(), resent_headers.end(), field.name) != resent_headers.end();
        if(!known && !resent_headers_set.contains(field.name))
          out.insert(out.end(), field.first, field.last);
      }
      out.insert(out.end(), block_end, body_end);
    }
    else
    {
      out.insert(out.end(), header_begin, body_end);
    }
    return;
  }

  details::entries_t previous;
  if(re_sign_encrypt)
    previous = set_aside_security_entries();
  std::string const part_type = type();
  std::string const subtype = get_header_lowercased("content-type.subtype", "plain");
  if(part_type == "multipart" && (subtype == "mixed" || subtype == "related"))
    fix_markdown_attachments(*this);
  if(part_type == "application" && subtype == "pkcs7-mime")
    encrypt_smime_root(options);
  make_writable(*this);
  if(is_multi_part())
  {
    decode_if_possible(*this);
    std::vector<byte_vector_t> written;
    if(byte_vector_t signed_text; (subtype == "signed" || subtype == "encrypted") && sign_or_encrypt_multipart(options, signed_text))
    {
      // The content goes out exactly as it was signed.
      written.push_back(std::move(signed_text));
      subparts.back().generate_rfc822(options, written.emplace_back());
    }
    else
      written = write_subparts(*this, options);
    if(needs_new_boundary(*this, written))
      give_boundary(*this);
    if(re_sign_encrypt)
      update_security_detail(previous, problems);
    generate_rfc822_headers(out);
    append(out, "\n");
    write_multipart_body(*this, written, out);
    return;
  }
  if(re_sign_encrypt)
    update_security_detail(previous, problems);
  generate_rfc822_headers(out);
  append(out, "\n");
  generate_rfc822_body(options, out);
}

void body_part_t::generate_rfc822_headers(byte_vector_t& out)
{
  static std::set<std::string> const ordered_headers_set(ordered_headers.begin(), ordered_headers.end());
  for(char const* name : ordered_headers)
  {
    auto const [first, last] = headers.equal_range(name);
    for(auto it = first; it != last; ++it)
      generate_rfc822_header(it->first, it->second, out);
  }
  for(auto const& [name, value] : headers)
  {
    if(!ordered_headers_set.count(name))
      generate_rfc822_header(name, value, out);
  }
}

void body_part_t::generate_rfc822_body(unsigned options, byte_vector_t& out)
{
  std::string const part_type = type();
  std::string const subtype = get_header_lowercased("content-type.subtype", "plain");
  decode_if_possible(*this);

  if(part_type == "multipart")
  {
    write_multipart_body(*this, write_subparts(*this, options), out);
    return;
  }

  if(part_type == "message")
  {
    if(subtype == "rfc822" && subparts.size() == 1)
      subparts.front().generate_rfc822(options, out);
    return;
  }

  encode_transfer_encoding(decoded_body.data(), decoded_body.data() + decoded_body.size(), out,
    get_header_lowercased("content-transfer-encoding", "7bit"));
}

void body_part_t::generate_rfc822_body_with_headers(unsigned, byte_vector_t& out)
{
  for(char const* name : bodypart_headers)
  {
    if(std::string const* value = stored_first(*this, name))
      generate_rfc822_header(name, *value, out);
  }
  append(out, "\n");
  if(header_begin && body_begin && body_end)
    out.insert(out.end(), body_begin, body_end);
  else
    generate_rfc822_body(generate::none, out);
}

void body_part_t::generate_rfc822(unsigned options, std::shared_ptr<byte_vector_t> buffer, completion_t completion)
{
  if(parent)
  {
    std::fputs("Fatal: Trying to generate a message for a non-root body part\n", stderr);
    std::abort();
  }
  if(options & generate::fresh_date)
    reset_date();
  bool const re_sign_encrypt = (options & generate::re_sign_encrypt) != 0;

  if(text_provider && (text_dirty || (options & generate::persistent)))
  {
    bool const was_dirty = text_dirty;
    text_dirty = false;
    std::shared_ptr<text_body_t> const model = text_provider(*this, was_dirty);
    set_text_body_with_attributes(model, options, [this, model, options, buffer, completion, was_dirty,
                                                    re_sign_encrypt](unsigned long value) {
      if(value != 0 || model->detached)
        return;
      std::shared_ptr<byte_vector_t> target = buffer;
      if(!target && re_sign_encrypt)
        target = std::make_shared<byte_vector_t>();
      if(target)
        generate_rfc822(options, *target);
      completion(*this, was_dirty || re_sign_encrypt, target);
    });
    return;
  }

  std::shared_ptr<byte_vector_t> target = buffer;
  if(!target && re_sign_encrypt)
    target = std::make_shared<byte_vector_t>();
  if(target)
  {
    bool const changed = text_dirty || re_sign_encrypt;
    generate_rfc822(options, *target);
    completion(*this, changed, target);
    return;
  }
  if(text_dirty)
  {
    std::fputs("Fatal: Unexpected dirty state when no text block function exists\n", stderr);
    std::abort();
  }
  completion(*this, false, nullptr);
}
