// The signature, posting style and markup of a new message, derived from the
// messages the user sent before and from the settings.
#include "signatures.h"

#include <VezMIME/value_formatters.h>
#include <foundation/glob.h>
#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/string_of_numbers.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace signatures {

namespace {

constexpr char kAllWithSignature[] = "$Msgs.filter(#signature-uuid exists)";
constexpr char kNonReplies[] = "$Msgs.filter(#signature-uuid exists).filter(in-reply-to !exists)";
constexpr char kReplies[] = "$Msgs.filter(#signature-uuid exists).filter(in-reply-to exists)";

bool debug()
{
  return vez::defaults::get_bool("KsDebugDerivedSignature");
}

bool has(composition::headers_t const& headers, std::string const& name)
{
  return headers.count(name) != 0;
}

std::string from_address(composition::headers_t const& headers)
{
  return composition::field_value("from.address", composition::first_value(headers, "from"));
}

std::string quoted_filter(std::string const& query, char const* filter, std::string const& value)
{
  return query + text::format(filter, text::escape_single_quotes(value).c_str());
}

std::string shown(std::string const& value)
{
  return text::replace_all(value, "\n", "↩");
}

} // namespace

void manager_t::setup_signature(composition::headers_t& headers, composition::message_type_t type, int32_t id,
                                composition::message_history_t& history) const
{
  vez::timer_t timer("Deriving signature settings");
  bool const trace = debug();
  if(!has(headers, "#signature-uuid"))
  {
    std::string const dynamic = get_cf_preferences_string("KsDynamicSignatureMethod", "standard");
    std::string const fallback = get_cf_preferences_string("KsDefaultSignatureMethod", "newAndReplies");
    if(trace)
    {
      fprintf(stderr, "Deriving signature for %s\n", id == -1 ? "new message" : text::format("message %d", id).c_str());
      fprintf(stderr, " Dynamic signature method: %s\n", dynamic.c_str());
      fprintf(stderr, " Default signature method: %s\n", fallback.c_str());
      fprintf(stderr, " From address: '%s'\n", from_address(headers).c_str());
    }

    std::vector<std::pair<char const*, search_type_t>> searches;
    if(dynamic == "standard")
    {
      searches = { { kAllWithSignature, kSameRecipient }, { kAllWithSignature, kSameFromAddress } };
      if(fallback != "none")
        searches.emplace_back(kAllWithSignature, kSameAccount);
    }
    else if(dynamic == "messageType")
    {
      bool const reply = type == composition::kReply;
      if(trace)
        fprintf(stderr, " Message type: %s\n", reply ? "reply" : "new");
      char const* primary = reply ? kReplies : kNonReplies;
      char const* secondary = reply ? kNonReplies : kReplies;
      for(char const* query : { primary, secondary })
      {
        for(search_type_t search : { kSameRecipient, kSameFromAddress, kSameAccount })
          searches.emplace_back(query, search);
      }
      if(fallback == "none")
        searches.pop_back();
    }
    else if(dynamic == "newMessagesOnly")
    {
      if(trace)
        fprintf(stderr, " Message type: %s\n", type == composition::kReply ? "reply" : "new");
      if(type != composition::kReply)
      {
        searches = { { kNonReplies, kSameRecipient }, { kNonReplies, kSameFromAddress } };
        if(fallback != "none")
          searches.emplace_back(kNonReplies, kSameAccount);
      }
    }
    for(auto const& [query, search] : searches)
    {
      if(has(headers, "#signature-uuid"))
        break;
      setup_signature(headers, query, id, search, history);
    }

    bool const use_default = fallback == "newAndReplies"
      || (fallback == "newMessagesAndForwardings" && type != composition::kReply)
      || (fallback == "newMessagesOnly" && type == composition::kNewMessage);
    if(!has(headers, "#signature-uuid") && use_default && size() != 0)
    {
      if(trace)
        fprintf(stderr, " No signature derived. Looking for best default.\n");
      std::string chosen;
      if(!has(headers, "from"))
      {
        chosen = value_for_key_at_index("uuid", 0);
      }
      else
      {
        std::string const address = from_address(headers);
        std::optional<size_t> without_glob;
        for(size_t i = 0; i < size() && chosen.empty(); ++i)
        {
          auto const* signature = std::get_if<plist::dictionary_t>(&list()[i]);
          if(!signature)
            continue;
          if(signature->count("addressGlob") == 0)
          {
            if(!without_glob)
              without_glob = i;
          }
          else if(address_matches(*signature, address))
          {
            chosen = value_for_key_at_index("uuid", i);
          }
        }
        if(chosen.empty() && without_glob)
          chosen = value_for_key_at_index("uuid", *without_glob);
        if(chosen.empty())
        {
          if(trace)
            fprintf(stderr, "  No signatures for the given from address (%s)\n", address.c_str());
          chosen = empty_signature_uuid;
        }
      }
      headers.emplace("#signature-uuid", chosen);
    }
  }

  if(has(headers, "#signature-uuid"))
  {
    std::string const uuid = composition::first_value(headers, "#signature-uuid");
    std::string const text = signature_for_uuid(uuid, no_header_value);
    if(has_header_value(text))
    {
      headers.emplace("###signature", text);
      std::string const html = html_signature_for_uuid(uuid);
      if(has_header_value(html))
        headers.emplace("###html-signature", html);
    }
  }
  if(!has(headers, "#posting-style"))
  {
    if(trace)
      fprintf(stderr, " No posting style found. Using default.\n");
    headers.emplace("#posting-style", vez::defaults::get_bool("KsUseTopPosting", true) ? "top" : "bottom");
  }
  if(!has(headers, "#markup"))
  {
    headers.emplace("#markup", get_cf_preferences_string("KsDefaultMarkupLanguage", "none"));
  }
  if(trace)
  {
    fprintf(stderr, " Result:\n");
    for(auto const& [name, value] : headers)
      fprintf(stderr, "  %s: '%s'\n", name.c_str(), shown(value).c_str());
  }
}

void manager_t::setup_signature(composition::headers_t& headers, std::string const& query, int32_t id,
                                search_type_t search, composition::message_history_t& history) const
{
  if(!has(headers, "from"))
    return;
  bool const trace = debug();
  std::string const address = from_address(headers);

  if(search == kSameRecipient)
  {
    std::string const to = composition::first_value(headers, "to");
    if(is_no_header_value(to) || to.empty())
      return;
    std::string const recipient = composition::field_value("to.split.address", to);
    if(is_no_header_value(recipient))
      return;
    if(trace)
      fprintf(stderr, " Looking for most recent message to same recipient: %s\n", recipient.c_str());
    auto const ids = history.query(quoted_filter(query, ".filter(to.address = '%s')", recipient));
    if(!ids)
      return;
    if(trace)
      fprintf(stderr, "  %zu candidates found (%s)\n", ids->size(), text::string_of_numbers(*ids, 10).c_str());
    std::vector<int32_t> const sorted = history.sort_by_date(*ids);
    for(auto it = sorted.rbegin(); it != sorted.rend(); ++it)
    {
      if(*it == id)
        continue;
      std::string const uuid = history.header(*it, "#signature-uuid");
      if(!is_known_uuid(uuid) || !signature_uuid_exists(uuid, address))
        continue;
      if(trace)
        fprintf(stderr, "  Found message to same recipient (%d) with signature-uuid: %s\n", *it, uuid.c_str());
      headers.emplace("#signature-uuid", uuid);
      std::string const style = history.header(*it, "#posting-style");
      if(has_header_value(style) && !has(headers, "#posting-style"))
        headers.emplace("#posting-style", style);
      return;
    }
    return;
  }

  std::string full_query;
  if(search == kSameFromAddress)
  {
    if(trace)
      fprintf(stderr, " Looking for most often used signature sent from: '%s'\n", address.c_str());
    full_query = quoted_filter(query, ".filter(from.address = '%s')", address);
  }
  else
  {
    std::string source = composition::first_value(headers, "#source");
    if(is_no_header_value(source) && id != -1)
      source = history.header(id, "#source");
    std::string const server = composition::field_value("#source.server", source);
    if(is_no_header_value(server))
      return;
    if(trace)
      fprintf(stderr, " Looking for most often used signature from account: '%s'\n", server.c_str());
    full_query = quoted_filter(query, ".filter(#source.server =[c] '%s')", server);
  }
  if(auto const ids = history.query(full_query))
    setup_signature(headers, *ids, id, history);
}

void manager_t::setup_signature(composition::headers_t& headers, std::vector<int32_t> const& ids, int32_t id,
                                composition::message_history_t& history) const
{
  bool const trace = debug();
  if(trace)
    fprintf(stderr, "  %zu candidates found (%s)\n", ids.size(), text::string_of_numbers(ids, 10).c_str());

  std::map<std::string, std::set<std::string>> recipients;
  std::map<std::string, int64_t> scores;
  for(int32_t message : ids)
  {
    if(message == id)
      continue;
    std::string const uuid = history.header(message, "#signature-uuid");
    if(!is_known_uuid(uuid))
      continue;
    auto& addresses = recipients[uuid];
    std::string const to = history.header(message, "to.split.address");
    if(has_header_value(to))
      addresses.insert(to);
    if(uuid != empty_signature_uuid)
    {
      std::string const style = history.header(message, "#posting-style");
      scores[uuid] += style == "top" ? -1 : style == "bottom" ? 1 : 0;
    }
  }

  // Most distinct recipients first; the map's order of identifiers breaks ties.
  std::vector<std::pair<std::string, size_t>> ranking;
  for(auto const& [uuid, addresses] : recipients)
    ranking.emplace_back(uuid, addresses.size());
  std::stable_sort(ranking.begin(), ranking.end(), [](auto const& a, auto const& b) { return a.second > b.second; });

  std::string const address = from_address(headers);
  for(auto const& [uuid, count] : ranking)
  {
    int64_t const score = scores[uuid];
    if(trace)
      fprintf(stderr, "  Most often used signature-uuid: %s (%zu, %ld)\n", uuid.c_str(), count, long(score));
    if(!signature_uuid_exists(uuid, address))
    {
      if(trace)
        fprintf(stderr, "   No matching signature (%s)\n", address.c_str());
      continue;
    }
    headers.emplace("#signature-uuid", uuid);
    if(!has(headers, "#posting-style") && score != 0)
      headers.emplace("#posting-style", score < 0 ? "top" : "bottom");
    return;
  }
}

} // namespace signatures
