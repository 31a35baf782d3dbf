/*
 * Decides whom a reply goes to and which earlier messages it refers to, and writes the result into
 * the new message and the parameter map. construct_reply_headers tries a follow-up, then a list
 * reply, then the path for sender or all, and sets the threading fields whichever was taken. On
 * that last path one set of compared addresses runs through the To targets and both
 * filter_recipients calls, so an address already used is not added again. address_key gives the
 * form for comparing, while these entries keep the address as it was written.
 */
#include "reply_headers.h"

#include <VezMIME/address_list.h>
#include <VezMIME/body_part.h>
#include <VezMIME/field_path.h>
#include <VezMIME/header_quoting.h>
#include <VezMIME/utf8_validate.h>
#include <foundation/format_string.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/url.h>

#include <algorithm>
#include <optional>

namespace reply {

namespace {

constexpr char kRecipientFormat[] = "${name:?${name} <${address}>:${address}}";

std::vector<std::string> values(body_part_t const& message, std::string const& path)
{
  std::vector<std::string> result;
  message.get_header_bodies(string_to_field_path(path), result);
  return result;
}

std::string quoted_name(std::string const& name)
{
  return header::quote_string(name, header::display_name_characters);
}

// The form in which addresses are compared, with each other and with the
// user's own addresses, which are kept lower-cased beyond ASCII: a domain
// may hold non-ASCII capitals ("BÜCHER.example").
std::string address_key(std::string const& address)
{
  // Bytes that are no UTF-8 have no case beyond ASCII.
  if(!utf8::is_valid(address.data(), address.data() + address.size()))
    return text::ascii_lowercase(address);
  return text::lowercase(address);
}

// The address of a mailto URL (without "mailto:"): the fields it may carry
// after "?" are no part of it, and its percent escapes stand for bytes.
std::string list_address(std::string const& url)
{
  // The missing-value marker is handed back as it is, not cut or unescaped like an address.
  if(!has_header_value(url))
    return url;
  return url::replace_percent_escapes(std::string_view(url).substr(0, url.find('?')));
}

// A field can be present and still empty, so a value has to pass both tests before it counts as an
// address or a name.
bool has_text(std::string const& value)
{
  return has_header_value(value) && !value.empty();
}

// The ids of `path` each in angle brackets, joined by spaces.
std::string bracketed(std::vector<std::string> const& ids)
{
  std::vector<std::string> parts;
  for(auto const& id : ids)
  {
    // Empty ids are dropped, or they would show up as "<>": "a", "" and "b" give "<a> <b>". With
    // no usable id the result is empty, which callers take as a sign to set no header.
    if(!id.empty())
      parts.push_back("<" + id + ">");
  }
  return text::join(parts, " ");
}

// Fills To from the Reply-To or the authors of the input messages, and gathers the remaining To
// and Cc recipients as the Cc of a reply to all. `type` is set to the kind of reply built.
void reply_to_sender_or_all(body_part_t& message, messages_t const& messages, composition::headers_t& parameters,
                            std::set<std::string> const& own_addresses, options options, std::string& type)
{
  std::vector<std::string> texts;
  bool last_had_reply_to = false;
  for(auto const& input : messages)
  {
    std::vector<std::string> reply_to = values(*input, "reply-to.split");
    // A Reply-To that names no address ("<>", an empty group) says nothing
    // about where a reply goes; the sender is answered then.
    last_had_reply_to = std::any_of(reply_to.begin(), reply_to.end(), [](std::string const& value) {
      return has_text(composition::field_value("from.address", value));
    });
    std::vector<std::string> const chosen = last_had_reply_to ? reply_to : authors(*input);
    texts.insert(texts.end(), chosen.begin(), chosen.end());
  }

  std::set<std::string> seen;
  std::vector<recipient_t> targets;
  std::optional<address_names_t> names;
  for(auto const& value : texts)
  {
    std::string const address = composition::field_value("from.address", value);
    if(!has_text(address) || !seen.insert(address_key(address)).second)
      continue;
    recipient_t entry{ { "address", address } };
    std::string name = composition::field_value("from.name", value);
    if(is_no_header_value(name) && last_had_reply_to)
    {
      // The name index reads several fields of the message, so it is built only when the first
      // nameless address needs it, and then reused.
      if(!names)
        names.emplace(*messages.front());
      name = names->name_for(address_key(address));
    }
    if(has_header_value(name))
      entry["name"] = quoted_name(name);
    targets.push_back(std::move(entry));
  }

  // The user's own addresses join the set only after the targets are chosen. A reply to one's own
  // message can therefore still go to oneself, while the Cc list below leaves those addresses out.
  seen.insert(own_addresses.begin(), own_addresses.end());
  std::vector<recipient_t> others;
  // To is read before Cc with the same set, so someone listed in both is entered once, with the
  // name given in To.
  filter_recipients(messages, "to.split", seen, others);
  filter_recipients(messages, "cc.split", seen, others);

  type = (options & kReplyAll) ? "reply-all" : "reply";
  if(!targets.empty())
    message.set_header("to", expand(kRecipientFormat, targets, ", "));
  if(!others.empty())
  {
    std::string const cc = expand(kRecipientFormat, others, ", ");
    // The list is recorded for a plain reply as well; only the cc header depends on kReplyAll.
    // emplace leaves a "#cc" that is already in the map as it was.
    parameters.emplace("#cc", cc);
    if(options & kReplyAll)
      message.set_header("cc", cc);
  }
}

} // namespace

void construct_reply_headers(body_part_t& message, messages_t const& messages, composition::headers_t& parameters,
                             std::set<std::string> const& own_addresses, options options)
{
  body_part_t const& first = *messages.front();
  // The marker means that no kind has been settled yet. A list reply to a message without a list
  // address leaves it in place and so falls through to the reply to the sender or to all.
  std::string type = no_header_value;
  if(options & kFollowUp)
  {
    message.set_header("from", composition::first_value(parameters, "from"));
    // A follow-up goes to the recipients of the first message again, not to its sender; cc and bcc
    // are repeated only with kReplyAll.
    std::vector<std::string> fields = { "to" };
    if(options & kReplyAll)
      fields.insert(fields.end(), { "cc", "bcc" });
    for(auto const& field : fields)
    {
      std::string const value = first.get_header(field, no_header_value);
      if(has_header_value(value))
        message.set_header(field, value);
    }
    type = "follow-up";
  }
  else if(options & kReplyList)
  {
    std::string const list = address_key(list_address(first.get_header("list-post.split.mailto", no_header_value)));
    if(has_header_value(list))
    {
      std::string const name = get_name_for_address(first, list);
      message.set_header("to", has_header_value(name) ? quoted_name(name) + " <" + list + ">" : list);
      type = "reply-list";
    }
  }
  if(is_no_header_value(type))
    reply_to_sender_or_all(message, messages, parameters, own_addresses, options, type);

  std::vector<std::string> ids;
  for(auto const& input : messages)
    ids.push_back(input->get_header("message-id.split", ""));
  std::string const in_reply_to = bracketed(ids);
  if(!in_reply_to.empty())
    message.set_header("in-reply-to", in_reply_to);

  // References continues a single thread, so it is written only for one input message: references
  // "a" and "b" with id "c" give "<a> <b> <c>". A reply to several messages gets In-Reply-To
  // alone.
  if(messages.size() == 1)
  {
    std::string references = bracketed(values(first, "references.split"));
    if(!references.empty() && !in_reply_to.empty())
      references += " ";
    references += in_reply_to;
    if(!references.empty())
      message.set_header("references", references);
  }
  parameters.emplace("#reply-type", type);
}

// Entries come out in message order, then field order. `seen` and `entries` are both added to,
// never cleared, so successive calls build one list without repeats.
void filter_recipients(messages_t const& messages, std::string const& field_path, std::set<std::string>& seen,
                       std::vector<recipient_t>& entries)
{
  for(auto const& input : messages)
  {
    for(auto const& value : values(*input, field_path))
    {
      std::string const address = composition::field_value("from.address", value);
      if(!has_text(address) || !seen.insert(address_key(address)).second)
        continue;
      recipient_t entry{ { "address", address } };
      std::string const name = composition::field_value("from.name", value);
      if(has_header_value(name))
        entry["name"] = quoted_name(name);
      entries.push_back(std::move(entry));
    }
  }
}

address_names_t::address_names_t(body_part_t const& message)
{
  for(char const* path : { "from", "reply-to.split", "list-id", "to.split", "cc.split" })
  {
    for(auto const& value : values(message, path))
    {
      entry_t& entry = _names[address_key(composition::field_value("from.address", value))];
      if(entry.has_text)
        continue;
      entry.name = composition::field_value("from.name", value);
      entry.has_text = has_text(entry.name);
    }
  }
}

// Does no case folding itself: an address that did not go through address_key may miss its entry
// and come back as the missing-value marker.
std::string address_names_t::name_for(std::string const& address) const
{
  auto const found = _names.find(address);
  return found == _names.end() ? std::string(no_header_value) : found->second.name;
}

std::vector<std::string> authors(body_part_t const& message)
{
  std::vector<std::string> result;
  for(std::string const& value : values(message, "from"))
  {
    char const* cursor = value.data();
    char const* const end = value.data() + value.size();
    // Each element moves the cursor on; the guard bounds a splitter that would not.
    for(std::size_t guard = 0; cursor < end && guard <= value.size(); ++guard)
    {
      header::match_t const element = header::address_split_function(cursor, end);
      if(element.empty())
        break;
      result.push_back(element.str());
    }
  }
  return result;
}

std::string get_name_for_address(body_part_t const& message, std::string const& address)
{
  return address_names_t(message).name_for(address);
}

// Compiles the format once for the whole list. The separator goes only between entries, so an
// empty list gives an empty string.
std::string expand(std::string const& format, std::vector<recipient_t> const& entries, std::string const& separator)
{
  format_string::format_string_t const compiled(format);
  std::string result;
  for(size_t i = 0; i < entries.size(); ++i)
  {
    if(i != 0)
      result += separator;
    result += compiled.expand(entries[i]);
  }
  return result;
}

} // namespace reply
