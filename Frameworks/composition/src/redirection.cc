#include "redirection.h"
#include "new_message_defaults.h"

#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <foundation/distortion.h>
#include <foundation/no_header_value.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace reply {

anonymiser_pause_t::anonymiser_pause_t() : _was_enabled(distortion_singleton.enabled())
{
  if(_was_enabled)
    distortion_singleton.set_enabled(false);
}

anonymiser_pause_t::~anonymiser_pause_t()
{
  if(_was_enabled)
    distortion_singleton.set_enabled(true);
}

void apply_pseudo_headers(composition::headers_t const& headers, body_part_t& message)
{
  for(auto const& [name, value] : headers)
  {
    if(name.empty() || name.front() != '#' || name == "##body" || name == "##subpart")
      continue;
    message.set_header(name, value);
  }
}

std::shared_ptr<body_part_t> construct_redirection(body_part_t& source, composition::headers_t& headers)
{
  anonymiser_pause_t const pause;
  std::string from = composition::first_value(headers, "from");
  if(!has_header_value(from))
    from = "(no known identities)";
  std::string const to = composition::first_value(headers, "to");

  // This redirection's block goes on top of the message as it came, and an
  // earlier redirection's block stays below it, even right at the top of
  // the stored text: generation takes only the newest block for this one's.
  // The block ends with its date and id, as every block written here does,
  // so that what follows them is read as the earlier block's even when this
  // one names no recipient yet and the earlier one begins with its own.
  byte_vector_t original;
  source.generate_rfc822(0, original);
  auto const with_block = [&original](std::vector<std::pair<char const*, std::string>> const& fields) {
    byte_vector_t raw;
    for(auto const& [name, value] : fields)
      generate_rfc822_header(name, value, raw);
    raw.insert(raw.end(), original.begin(), original.end());
    // The new message owns its bytes: it outlives the source and this call.
    return copy_body_part(raw);
  };
  std::vector<std::pair<char const*, std::string>> block = { { "resent-from", from } };
  if(has_header_value(to))
    block.emplace_back("resent-to", to);
  std::shared_ptr<body_part_t> message = with_block(block);
  message->reset_date();
  for(char const* name : { "resent-date", "resent-message-id" })
  {
    if(std::string const value = message->get_header(name, no_header_value); has_header_value(value))
      block.emplace_back(name, value);
  }
  message = with_block(block);

  // None of an earlier block's values belong to this one, whose recipients
  // and fields the composer would otherwise show as the earlier sender's.
  std::set<std::string> earlier;
  for(auto const& [name, value] : message->headers)
  {
    if(name.starts_with("resent-"))
      earlier.insert(name);
  }
  for(std::string const& name : earlier)
    message->set_header(name, no_header_value);
  for(auto const& [name, value] : block)
    message->set_header(name, value);

  composition::setup_send_delay(headers);
  apply_pseudo_headers(headers, *message);
  return message;
}

} // namespace reply
