#include "html_text_ahead.h"

#include "body_decode.h"
#include "body_part.h"

#include <foundation/no_header_value.h>

#include <iterator>

namespace {

// A part's place in its tree: the index of each subpart from the root down,
// the same in any tree parsed from the same bytes.
std::string position_of(body_part_t const& part)
{
  std::string position;
  for(body_part_t const* p = &part; p->parent; p = p->parent)
  {
    auto const& siblings = p->parent->subparts;
    std::size_t index = 0;
    for(auto it = siblings.begin(); it != siblings.end() && &*it != p; ++it)
      ++index;
    position.insert(0, "." + std::to_string(index));
  }
  return position.empty() ? "." : position;
}

void collect_html_texts(body_part_t const& part, std::map<std::string, std::string>& texts)
{
  if(part.is_html() && part.is_decoded)
  {
    texts[position_of(part)] = part.html_as_markdown.empty() ? std::string(no_header_value) : part.html_as_markdown;
    return;
  }
  for(body_part_t const& sub : part.subparts)
    collect_html_texts(sub, texts);
}

// Reads the HTML parts as decode_text_bodies would, decoding on the way
// only the containers that lead to them: a plain part is read only when an
// HTML alternative is compared with it.
void read_html_parts(body_part_t& part)
{
  if(part.is_html())
    decode_text_bodies(part);
  else if(part.is_multi_part() || part.is_message())
  {
    part.decode_body();
    for(body_part_t& sub : part.subparts)
      read_html_parts(sub);
  }
}

} // namespace

void read_html_texts_ahead(body_part_t& message)
{
  if(message.headers_only || message.is_decoded || !message.subparts.empty() || !message.raw_data || message.raw_data->empty())
    return;
  // Most mail is one plain text: nothing to read.
  if(!message.is_html() && !message.is_multi_part() && !message.is_message())
    return;
  body_part_t scratch;
  scratch.init(message.raw_data->data(), message.raw_data->data() + message.raw_data->size(), true);
  read_html_parts(scratch);
  std::map<std::string, std::string> texts;
  collect_html_texts(scratch, texts);
  message.html_texts_ahead = std::move(texts);
}

std::unique_ptr<std::string> take_html_text_ahead(body_part_t& part)
{
  body_part_t* root = &part;
  while(root->parent)
    root = root->parent;
  if(root->html_texts_ahead.empty())
    return nullptr;
  auto const found = root->html_texts_ahead.find(position_of(part));
  if(found == root->html_texts_ahead.end())
    return nullptr;
  auto text = std::make_unique<std::string>(std::move(found->second));
  root->html_texts_ahead.erase(found);
  return text;
}
