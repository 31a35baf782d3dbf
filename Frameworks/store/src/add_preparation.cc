#include <store/add_preparation.h>

#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/details.h>
#include <foundation/no_header_value.h>

namespace {

constexpr char noted_details[] = "##parser-details";

std::string parser_details_now(body_part_t const& part)
{
  details::entries_t problems;
  for(details::details_t kind : { details::header_parsing, details::canonicalization, details::decoding })
  {
    auto const found = part.details.find(kind);
    if(found != part.details.end())
      problems.insert(problems.end(), found->second.begin(), found->second.end());
  }
  return problems.empty() ? std::string() : details::to_compact_json(problems);
}

// The add's walk over a new tree (database_t::add_body_part), with the
// store's part of it left out: the same parts decoded and made canonical, in
// the same order, each part's problems noted before its own decoding.
void prepare_part(body_part_t& part)
{
  part.silent_set_header(noted_details, parser_details_now(part));
  std::string const type = part.type();
  if(type == "multipart")
    part.decode_body();
  database::indexed_text_t const indexed = database::indexed_text_of(part, type);
  if(indexed == database::indexed_text_t::canonical)
    part.canonicalize_body();
  else if(indexed == database::indexed_text_t::html)
    decode_text_bodies(part); // its Markdown, which the paragraph index reads
  if(type == "multipart" || type == "message" || !part.subparts.empty())
  {
    part.decode_body();
    for(body_part_t& sub : part.subparts)
      prepare_part(sub);
  }
}

} // namespace

namespace database {

void prepare_for_add(body_part_t& message)
{
  if(message.headers_only)
    return;
  prepare_part(message);
}

indexed_text_t indexed_text_of(body_part_t const& part, std::string const& type)
{
  // Only text and delivery reports are indexed: a container is told apart
  // without parsing its Content-Type again.
  if(type != "text" && type != "message")
    return indexed_text_t::none;
  std::string const subtype = part.get_header_lowercased("content-type.subtype", "plain");
  if(type == "message")
    return subtype == "delivery-status" ? indexed_text_t::canonical : indexed_text_t::none;
  if(part.get_header_lowercased("content-disposition.type", "inline") != "inline")
    return indexed_text_t::none;
  if(subtype == "plain")
    return indexed_text_t::canonical;
  return subtype == "html" ? indexed_text_t::html : indexed_text_t::none;
}

std::string take_parser_details(body_part_t& part)
{
  auto const noted = part.headers.find(noted_details);
  if(noted == part.headers.end())
    return parser_details_now(part);
  std::string details = std::move(noted->second);
  part.headers.erase(noted_details);
  return details;
}

} // namespace database
