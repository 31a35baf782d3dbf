/*
 * Gives a parsed message part its identity, type queries, tree walks, size accounting and debug
 * output, and builds new trees from raw bytes. The entry functions at the end initialise a root
 * part and may decode it at once; otherwise subparts appear when a method first calls decode_body.
 * The walks and size queries therefore decode as they descend and are not const, while the const
 * methods, the nesting check and the dump report only what is already decoded. Subparts sit in a
 * list and point back to their parent, so a part that is moved needs its children's pointers
 * renewed.
 */
#include "body_part.h"

#include "body_decode.h"
#include "text_body.h"
#include "uuid_provider.h"

#include <foundation/html_to_markdown.h>
#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Temporary ids count down from -2; -1 means "no id".
std::atomic<int32_t> temp_id{ -2 };

// Writes the bytes, indenting again after every line feed.
void findent_range(FILE* stream, int indent, char const* first, char const* last)
{
  while(first != last)
  {
    char const* const newline = static_cast<char const*>(std::memchr(first, '\n', last - first));
    char const* const end = newline ? newline + 1 : last;
    std::fwrite(first, 1, end - first, stream);
    // A line feed that ends the range gets no indent after it: "a\nb\n" is indented once here,
    // before "b". The caller indents the first line.
    if(newline && end != last)
      findentf(stream, indent, "%s", "");
    first = end;
  }
}

} // namespace

body_part_t::body_part_t()
  : html_as_markdown(no_header_value),
    signature_stylesheet(no_header_value),
    markdown_to_html(no_header_value),
    selected_html(no_header_value),
    selected_text(no_header_value)
{
}

body_part_t::~body_part_t()
{
  // The attributed text may be held elsewhere after the part is gone; the flag tells such a holder
  // that there is no part behind it.
  if(attributed_text)
    attributed_text->detached = true;
}

void body_part_t::update_parent_pointers(body_part_t* new_parent)
{
  // A null argument leaves this part's own parent as it is and renews only the levels below.
  // remove_subpart relies on that: it clears the parent itself, then calls this because the
  // children still point to the address the part was moved from.
  if(new_parent)
    parent = new_parent;
  for(auto& subpart : subparts)
    subpart.update_parent_pointers(this);
}

// ---------------------------------------------------------------------------
// Ids

int32_t body_part_t::create_temp_id()
{
  // fetch_sub returns the value before the subtraction, so the first id is -2 and the next -3.
  // Being atomic, it gives concurrent callers different ids.
  return temp_id.fetch_sub(1);
}

int32_t body_part_t::get_id() const
{
  // Only -1 is fatal. Temporary ids, -2 and below, are returned like saved ones, so a caller that
  // needs a saved id must test for a positive value.
  if(unique_id == -1)
  {
    std::fputs("Fatal: unique_id == -1\n", stderr);
    std::abort();
  }
  return unique_id;
}

// ---------------------------------------------------------------------------
// Detail entries

bool body_part_t::set_details(details::details_t kind, details::entries_t const& entries)
{
  // Indexing creates an empty entry for a kind not stored before. Setting empty entries on such a
  // kind thus returns false, yet the kind is now in the map.
  auto& stored = details[kind];
  if(stored == entries)
    return false;
  stored = entries;
  return true;
}

bool body_part_t::has_details(details::details_t kind) const
{
  auto const it = details.find(kind);
  // A kind can be present with nothing in it, so finding the key is not enough.
  return it != details.end() && !it->second.empty();
}

std::string body_part_t::max_details_level(details::details_t) const
{
  std::set<std::string> seen;
  for(auto const& [kind, entries] : details)
  {
    for(auto const& entry : entries)
    {
      if(auto const priority = entry.find("#priority"); priority != entry.end())
        seen.insert(priority->second);
    }
  }
  // The order of this list decides the result, not the order of the entries: the first listed
  // priority that was seen wins. Priorities outside the list are ignored, and without a match the
  // result is empty.
  for(auto const& priority : details::priorities())
  {
    if(seen.count(priority))
      return priority;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Types

std::string body_part_t::type() const
{
  return get_header_lowercased("content-type.type", "text");
}

bool body_part_t::is_multi_part() const
{
  return type() == "multipart";
}

bool body_part_t::is_text() const
{
  return type() == "text";
}

bool body_part_t::is_html() const
{
  // With both defaults, a part without a Content-Type counts as text/plain: is_text() is true and
  // is_html() false.
  return is_text() && get_header_lowercased("content-type.subtype", "plain") == "html";
}

bool body_part_t::is_message() const
{
  return type() == "message";
}

// ---------------------------------------------------------------------------
// Tree

std::size_t body_part_t::num_subparts()
{
  decode_body();
  return subparts.size();
}

body_part_t& body_part_t::subpart(std::size_t index)
{
  decode_body();
  if(index >= subparts.size())
  {
    std::fprintf(stderr, "Fatal: Subpart %zu/%lu does not exist\n", index, static_cast<unsigned long>(subparts.size()));
    std::abort();
  }
  // Walks the list from the front, so calling this for each index in turn costs quadratic time;
  // the walks below iterate directly.
  return *std::next(subparts.begin(), index);
}

// Visits a part before its subparts. The block runs before the part is decoded, so stopping there
// saves that work; the true result then ends the walk at each level above.
bool foreach_body_part(body_part_t& part, body_part_t::walk_block_t const& block)
{
  bool stop = false;
  block(part, stop);
  if(stop)
    return true;
  part.decode_body();
  for(auto& subpart : part.subparts)
  {
    if(foreach_body_part(subpart, block))
      return true;
  }
  return false;
}

// Visits subparts before the part that holds them, and cannot be stopped early.
void body_part_t::foreach_part(std::function<void(body_part_t&)> const& block)
{
  decode_body();
  for(auto& subpart : subparts)
    subpart.foreach_part(block);
  block(*this);
}

body_part_t* body_part_t::find_body_part(predicate_t const& predicate)
{
  // Tested before decoding, so a match leaves everything below it untouched. The first match in
  // document order wins.
  if(predicate(*this))
    return this;
  decode_body();
  for(auto& subpart : subparts)
  {
    if(body_part_t* found = subpart.find_body_part(predicate))
      return found;
  }
  return nullptr;
}

void body_part_t::filter_body_parts(std::vector<body_part_t*>& out, predicate_t const& predicate)
{
  // A match does not end the descent: parts below a matching part are tested too. The pointers
  // collected refer into the tree and last only as long as its parts.
  if(predicate(*this))
    out.push_back(this);
  decode_body();
  for(auto& subpart : subparts)
    subpart.filter_body_parts(out, predicate);
}

int body_part_t::depth() const
{
  int result = 0;
  for(body_part_t const* it = parent; it; it = it->parent)
    ++result;
  return result;
}

// Limits both the number of levels and the memory their decoded copies take, since each level of
// nested messages may hold another copy of nearly the same bytes.
bool body_part_t::nests_too_deeply() const
{
  if(depth() >= max_nesting_depth)
    return true;
  // The copies are weighed against the largest body on the way up (the
  // message's file, or an attached message of a draft), so that only a
  // chain of many levels of it is cut.
  auto const size = [](body_part_t const& part) {
    std::size_t const raw = part.body_begin && part.body_end ? std::size_t(part.body_end - part.body_begin) : 0;
    // The largest of the three, not their sum, because they can describe the same content.
    return std::max({ raw, part.decoded_body.size(), part.raw_data ? part.raw_data->size() : 0 });
  };
  std::size_t held = size(*this);
  // The floor of 1 MiB (1 << 20 bytes) keeps small messages from being cut for nesting many tiny
  // bodies.
  std::size_t largest = std::max<std::size_t>(held, 1 << 20);
  for(body_part_t const* above = parent; above; above = above->parent)
  {
    // Above this part only decoded copies add to the sum; raw ranges merely raise the yardstick.
    // With 8 MiB here, two decoded bodies of 8 MiB above and a 10 MiB file at the top, 24 MiB is
    // compared with max_nested_copies times 10 MiB.
    held += above->decoded_body.size();
    largest = std::max(largest, size(*above));
  }
  return held > max_nested_copies * largest;
}

// ---------------------------------------------------------------------------
// Sizes

std::size_t body_part_t::decoded_size()
{
  decode_body();
  // Decoding writes nothing for encodings such as 7bit, so an empty buffer means the raw range is
  // the body.
  if(!decoded_body.empty())
    return decoded_body.size();
  return body_begin && body_end ? body_end - body_begin : 0;
}

std::size_t body_part_t::space_usage()
{
  decode_body();
  // Counts buffers the part holds. The range from body_begin to body_end is left out, as it can
  // lie in a buffer counted already, here or further up.
  std::size_t result = (raw_data ? raw_data->size() : 0) + decoded_body.size();
  for(auto& subpart : subparts)
    result += subpart.space_usage();
  return result;
}

std::shared_ptr<uuid_provider_t> body_part_t::get_uuid_provider()
{
  if(!uuid_provider)
    uuid_provider = std::make_shared<uuid_provider_t>();
  return uuid_provider;
}

// ---------------------------------------------------------------------------
// Debug dump

void body_part_t::body_part_dump_body(char const* first, char const* last, int indent) const
{
  constexpr std::ptrdiff_t shown = 1000, half = shown / 2;
  findentf(stderr, indent, "\"");
  std::ptrdiff_t const size = last - first;
  // 1000 bytes are still printed whole; of 1001 the first and last 500 appear, with the marker
  // between them.
  if(size <= shown)
  {
    findent_range(stderr, indent + 4, first, last);
  }
  else
  {
    findent_range(stderr, indent + 4, first, first + half);
    std::fputs(" [...]\n", stderr);
    findentf(stderr, indent + 4, "[%ld bytes in total, %ld displayed]\n", static_cast<long>(size), static_cast<long>(shown));
    findentf(stderr, indent + 4, "[...] ");
    findent_range(stderr, indent + 4, last - half, last);
  }
  std::fputs("\"\n", stderr);
}

void body_part_t::dump(bool flag, int indent) const
{
  findentf(stderr, indent, "Unique ID: %d (%p):\n", unique_id, static_cast<void const*>(this));
  if(parent)
    findentf(stderr, indent, "Parent: %p\n", static_cast<void const*>(parent));
  findentf(stderr, indent, "Marked to be signed: %d\n", to_be_signed);
  findentf(stderr, indent, "Has changed: %d\n", has_changed);
  findentf(stderr, indent, "Has saved id: %d\n", unique_id > 0);
  findentf(stderr, indent, "Headers (%p, %u):\n", static_cast<void const*>(header_begin), static_cast<unsigned>(headers.size()));
  std::string const* previous = nullptr;
  for(auto const& [name, value] : headers)
  {
    // Relies on headers keeping equal names next to each other: a repeated name is shown as a
    // comma under the first.
    if(previous && *previous == name)
      findentf(stderr, indent + 4, "%30s: ", ", ");
    else
      findentf(stderr, indent + 4, "%30s: ", name.c_str());
    std::fprintf(stderr, "\"%s\"\n", value.c_str());
    previous = &name;
  }
  if(!updated_headers.empty())
  {
    findentf(stderr, indent, "Updated headers:");
    for(auto const& name : updated_headers)
      std::fprintf(stderr, " %s", name.c_str());
    std::fputs("\n", stderr);
  }
  findentf(stderr, indent, "Pointers (%p,%p,%p):\n", static_cast<void const*>(header_begin), static_cast<void const*>(body_begin), static_cast<void const*>(body_end));
  if(body_begin && body_end)
  {
    findentf(stderr, indent, "Body (%p,%p):\n", static_cast<void const*>(body_begin), static_cast<void const*>(body_end));
    body_part_dump_body(body_begin, body_end, indent + 4);
  }
  std::size_t const size = !decoded_body.empty() ? decoded_body.size() : body_begin && body_end ? body_end - body_begin : 0;
  findentf(stderr, indent, "Decoded size: %u\n", static_cast<unsigned>(size));
  if(is_text() || is_message())
  {
    // Decoded text equal to the raw body is not printed twice. The sizes are compared first, which
    // keeps memcmp within both buffers.
    bool const differs = !decoded_body.empty() && !(body_begin && body_end
      && std::size_t(body_end - body_begin) == decoded_body.size()
      && std::memcmp(body_begin, decoded_body.data(), decoded_body.size()) == 0);
    if(differs)
    {
      findentf(stderr, indent, "Decoded body:\n");
      body_part_dump_body(decoded_body.data(), decoded_body.data() + decoded_body.size(), indent + 4);
    }
  }
  findentf(stderr, indent, "Number of subparts: %u\n", static_cast<unsigned>(subparts.size()));
  // Numbers start at 1 here, while subpart() counts from 0.
  int number = 1;
  for(auto const& subpart : subparts)
  {
    findentf(stderr, indent, "Subpart number %d:\n", number++);
    subpart.dump(flag, indent + 4);
    std::fputs("\n", stderr);
  }
  for(auto const& [content_id, text] : related_parts)
    findentf(stderr, indent, "Related part: %s (%zu)\n", content_id.c_str(), text.size());
}

// ---------------------------------------------------------------------------
// Entry functions

std::shared_ptr<body_part_t> parse_body(char const* begin, char const* end, bool decode)
{
  auto part = std::make_shared<body_part_t>();
  part->init(begin, end, true);
  if(decode)
    decode_all_parts(*part);
  return part;
}

std::shared_ptr<body_part_t> copy_body_part(byte_vector_t& bytes)
{
  auto part = std::make_shared<body_part_t>();
  part->init(bytes, true);
  return part;
}

std::shared_ptr<body_part_t> create_body_part(byte_vector_t& bytes, bool decode)
{
  // Lives until the function returns, so it times the decoding as well as the parsing.
  vez::timer_t const timer(decode ? "create_body_part and decode" : "create_body_part");
  auto part = copy_body_part(bytes);
  // Unlike parse_body, this decodes only what lists and previews read; attachments wait until they
  // are asked for.
  if(decode)
    decode_text_bodies(*part);
  return part;
}

std::shared_ptr<body_part_t> create_body_part_from_headers(byte_vector_t& bytes)
{
  auto part = copy_body_part(bytes);
  // Set before the part is handed out, so a later decode_body by the caller finds the flag in
  // place.
  part->headers_only = true;
  return part;
}
