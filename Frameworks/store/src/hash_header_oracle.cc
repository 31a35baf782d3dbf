/*
 * Turns the parent column's text into message-id hashes at each call. Both walks go through one
 * visitor, which settles empty values itself and hands the rest on as a character range to be
 * parsed. A hash of 0 means "no token" throughout.
 */
#include "hash_header_oracle.h"
#include "message_id_hash.h"

hash_header_oracle_t::hash_header_oracle_t(std::string const& database_path, header_oracle_t* parent, std::vector<std::string> middle_components)
  : header_oracle_t(database_path, parent->get_field_name() + ".hash")
  , _parent(parent)
  , _middle_components(std::move(middle_components))
{
}

hash_header_oracle_t::~hash_header_oracle_t() = default;

bool hash_header_oracle_t::exists_header(int32_t id)
{
  return _parent->exists_header(id);
}

void hash_header_oracle_t::prepare_values_for_msg_ids(id_set_t const&)
{
}

void hash_header_oracle_t::visit_values(id_set_t const& ids, hash_function_t function, header::apply_options_t options,
                                        text_visitor_t visit)
{
  // The options go on to the parent, so under apply_missing it also reports ids without a value,
  // which arrive here with no buffer.
  _parent->apply_no_return(ids, [&](body_header_string_t const& slot) {
    if(slot.len == 0 || !slot.buf)
    {
      if(options & header::apply_missing)
        function(slot.id, 0);
      return;
    }
    visit(slot.id, slot.buf, slot.buf + slot.len);
  }, options);
}

void hash_header_oracle_t::apply_to_hash(id_set_t const& ids, hash_function_t function, header::apply_options_t options)
{
  visit_values(ids, function, options, [&](int32_t id, char const* pos, char const* end) {
    if(!(options & header::apply_first_only))
    {
      // Each call moves pos behind the token it read; 0 ends the loop.
      while(uint64_t const hash = parse_and_hash(pos, end))
        function(id, hash);
      return;
    }
    uint64_t const first = parse_and_hash(pos, end);
    // Parsed only to see whether another token follows: "<a@b> <c@d>" reports 0, not the first
    // hash.
    uint64_t const second = first ? parse_and_hash(pos, end) : 0;
    // One message id is expected; two make the value ambiguous.
    function(id, second == 0 ? first : 0);
  });
}

void hash_header_oracle_t::apply_to_last_hash(id_set_t const& ids, hash_function_t function, header::apply_options_t options)
{
  visit_values(ids, function, options, [&](int32_t id, char const* value, char const* end) {
    char const* pos = value;
    // Searches backwards: in "<a> <b>" it stops at offset 4. The first byte is not tested because
    // pos already points there, which also covers a value without "<".
    for(char const* p = end; p > value + 1; --p)
    {
      if(p[-1] == '<')
      {
        pos = p - 1;
        break;
      }
    }
    uint64_t const hash = parse_and_hash(pos, end);
    if(hash != 0)
      function(id, hash);
    else if(options & header::apply_missing)
      function(id, 0);
  });
}
