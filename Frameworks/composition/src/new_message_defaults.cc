/*
 * Fills in what the user left open in a new message: security, Bcc and send delay. The security
 * part starts from the sign and encrypt settings, lets the latest matching earlier message turn
 * either on, then applies the address patterns and writes the outcome to the header map. Each
 * stage works on the result of the one before, so their order decides which wins. The Bcc and
 * delay parts share no state with it and read their own settings.
 */
#include "new_message_defaults.h"

#include <VezMIME/body_part.h>
#include <VezMIME/value_formatters.h>
#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/string_of_numbers.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <security/address_map.h>

#include <cstdio>

namespace security {

namespace {

// Carries the settings into the history lookup and its findings out. The lookup only ever sets the
// flags, so one already true from an "always" setting survives it, and the protocol stays the
// missing-value marker when no message is found.
struct history_t {
  bool sign = false;
  bool encrypt = false;
  std::string protocol = no_header_value;
};

std::string lower(std::string text)
{
  for(char& c : text)
  {
    if(c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  }
  return text;
}

// The most recent earlier message from this sender to this recipient decides.
void read_history(composition::message_history_t& history, composition::headers_t const& headers, int32_t id,
                  bool sign_by_history, bool encrypt_by_history, bool trace, history_t& result)
{
  std::string const sender = composition::field_value("from.address", composition::first_value(headers, "from"));
  if(is_no_header_value(sender))
    return;
  // Escaping keeps an apostrophe in the address from ending the quoted literal of the query.
  std::string query = "$AllMessages" + text::format(".filter(from.address = '%s')", text::escape_single_quotes(sender).c_str());
  std::optional<std::vector<int32_t>> candidates = history.query(query);
  if(!candidates)
    return;
  std::string const to = composition::first_value(headers, "to");
  if(has_header_value(to) && !to.empty())
  {
    // A recipient narrows the search; without a To value the candidates found by sender alone
    // stand.
    std::string const recipient = composition::field_value("to.split.address", to);
    if(trace)
      fprintf(stderr, " Looking for most recent message to same recipient: %s\n", recipient.c_str());
    candidates = history.query(query + text::format(".filter(to.address = '%s')", text::escape_single_quotes(recipient).c_str()));
    if(!candidates)
      return;
    if(trace)
      fprintf(stderr, "  %zu candidates found (%s)\n", candidates->size(), text::string_of_numbers(*candidates, 10).c_str());
  }

  // Walks back from the newest message and skips the draft itself: with 4, 9, 12 in date order and
  // draft 12, the example is 9. The value -1 means none found yet, so the loop stops at the first
  // hit.
  std::vector<int32_t> const sorted = history.sort_by_date(*candidates);
  int32_t message = -1;
  for(auto it = sorted.rbegin(); it != sorted.rend() && message == -1; ++it)
  {
    if(*it != id)
      message = *it;
  }
  if(message == -1)
    return;

  std::string const type = lower(history.header(message, "content-type.type"));
  std::string const subtype = lower(history.header(message, "content-type.subtype"));
  if(trace)
    fprintf(stderr, "  Checking MIME type: %s/%s\n", type.c_str(), subtype.c_str());
  bool const is_encrypted = (type == "multipart" && subtype == "encrypted") || type == "application";

  if(sign_by_history)
  {
    if(type == "multipart" && subtype == "signed")
    {
      result.sign = true;
      if(trace)
        fprintf(stderr, "  Signing based on history: %d\n", message);
    }
    else if(is_encrypted)
    {
      // The outer type of an encrypted message does not show a signature inside it, so the stored
      // subparts are searched for multipart/signed; one is enough.
      for(int32_t part : history.subpart_ids(message))
      {
        if(lower(history.header(part, "content-type.type")) == "multipart"
           && lower(history.header(part, "content-type.subtype")) == "signed")
        {
          result.sign = true;
          if(trace)
            fprintf(stderr, "  Signing based on sign/encrypt history: %d\n", message);
          break;
        }
      }
    }
  }
  if(encrypt_by_history && is_encrypted)
  {
    result.encrypt = true;
    if(trace)
      fprintf(stderr, "  Encrypting based on history: %d\n", message);
  }

  // The protocol recorded with the message comes first. Only without one is it derived from the
  // content type: multipart/signed with application/pgp-signature gives OpenPGP. When nothing
  // fits, the marker stays and the caller keeps its own choice.
  result.protocol = history.header(message, "#security-protocol");
  if(is_no_header_value(result.protocol))
  {
    std::string const protocol = lower(history.header(message, "content-type.parameter.split.protocol"));
    if(type == "application" && subtype == "pkcs7-mime")
      result.protocol = "S/MIME";
    else if(type == "multipart" && (protocol == "application/pkcs7-signature" || protocol == "application/x-pkcs7-signature"))
      result.protocol = "S/MIME";
    else if(type == "multipart" && (protocol == "application/pgp-signature" || protocol == "application/pgp-encrypted"))
      result.protocol = "OpenPGP";
  }
}

} // namespace

std::string get_preferences_string(std::string const& key, std::string const& fallback)
{
  return get_cf_preferences_string(key, fallback);
}

void setup(composition::message_history_t& history, composition::headers_t& headers, composition::message_type_t,
           int32_t id)
{
  vez::timer_t timer("Deriving security settings");
  if(headers.count("#security") != 0)
    return;

  bool const trace = vez::defaults::get_bool("KsDebugDerivedSecurity");
  std::string const sender = composition::field_value("from.address", composition::first_value(headers, "from"));
  if(trace)
  {
    fprintf(stderr, "Deriving security for %s\n", id == -1 ? "new message" : text::format("message %d", id).c_str());
    fprintf(stderr, " From address: '%s'\n", sender.c_str());
  }

  std::string const sign_default = get_preferences_string("KsSignByDefault", "never");
  std::string const encrypt_default = get_preferences_string("KsEncryptByDefault", "never");
  std::string const preferred = get_preferences_string("KsPreferredSecurityProtocol", "S/MIME");
  bool const openpgp = vez::defaults::get_bool("KsOpenPGPEnabled");
  bool const smime = vez::defaults::get_bool("KsSMIMEEnabled");
  if(!openpgp && !smime)
    return;

  history_t found;
  found.sign = sign_default == "always";
  found.encrypt = encrypt_default == "always";
  bool const sign_by_history = sign_default == "basedOnHistory";
  bool const encrypt_by_history = encrypt_default == "basedOnHistory";
  if(sign_by_history || encrypt_by_history)
    read_history(history, headers, id, sign_by_history, encrypt_by_history, trace, found);

  // A sole enabled protocol is used whatever the preference or history says. The preference counts
  // only with both enabled, and then a recognised protocol from the history replaces it.
  std::string protocol = openpgp && !smime ? "OpenPGP" : smime && !openpgp ? "S/MIME" : preferred;
  if(openpgp && smime && (found.protocol == "OpenPGP" || found.protocol == "S/MIME"))
    protocol = found.protocol;

  auto const& patterns = glob_patterns();
  bool sign = found.sign;
  // The disabling pattern is tested last and regardless of how signing came on, so it overrules
  // the setting, the history and the enabling pattern for this sender.
  if(!sign && patterns[kSigningEnabled].does_match(sender))
  {
    sign = true;
    if(trace)
      fprintf(stderr, " Enabled signing based on pattern\n");
  }
  if(patterns[kSigningDisabled].does_match(sender))
  {
    sign = false;
    if(trace)
      fprintf(stderr, " Disabled signing based on pattern\n");
  }

  std::string const to = composition::first_value(headers, "to");
  std::string recipient = has_header_value(to) && !to.empty() ? composition::field_value("to.split.address", to) : "";
  bool encrypt = found.encrypt;
  // Signing goes by the sender, encryption by the recipient. Encryption that is already on enters
  // this block even without a recipient, so that the disabling pattern is still asked.
  if(encrypt || (!recipient.empty() && has_header_value(recipient)))
  {
    if(!encrypt && patterns[kEncryptionEnabled].does_match(recipient))
    {
      encrypt = true;
      if(trace)
        fprintf(stderr, " Enabled encryption based on pattern\n");
    }
    if(patterns[kEncryptionDisabled].does_match(recipient))
    {
      encrypt = false;
      if(trace)
        fprintf(stderr, " Disabled encryption based on pattern\n");
    }
  }

  std::string const security = sign && encrypt ? "signAndEncrypt" : sign ? "sign" : encrypt ? "encrypt" : "none";
  if(trace)
  {
    if(has_header_value(found.protocol))
      fprintf(stderr, " MRU protocol: %s\n", found.protocol.c_str());
    fprintf(stderr, " Security: %s\n", security.c_str());
    fprintf(stderr, " Protocol: %s\n", protocol.c_str());
  }
  // The map is a multimap, where emplace adds beside an existing entry; the early return on
  // "#security" is what keeps that name single.
  headers.emplace("#security", security);
  headers.emplace("#security-protocol", protocol);
}

} // namespace security

namespace composition {

std::string get_default_bcc(std::string const& sender_address)
{
  // One key holds either a text for every sender or a dictionary by sender address. A dictionary
  // entry that is no text is ignored and leaves the marker.
  std::string bcc = get_cf_preferences_string("KsDefaultBccHeader", no_header_value);
  if(is_no_header_value(bcc))
  {
    plist::dictionary_t const per_sender = get_cf_preferences_dictionary("KsDefaultBccHeader");
    auto it = per_sender.find(sender_address);
    if(it != per_sender.end())
    {
      if(auto const* text = std::get_if<std::string>(&it->second))
        bcc = *text;
    }
  }
  // Tested after both sources, so the placeholder works in the dictionary too.
  if(bcc == "<.sender.>")
    bcc = sender_address;
  return bcc;
}

void setup_default_bcc(body_part_t& message)
{
  if(has_header_value(message.get_header("bcc", no_header_value)))
    return;
  std::string const bcc = get_default_bcc(message.get_header("from.address", no_header_value));
  if(has_header_value(bcc) && !bcc.empty())
    message.set_header("bcc", bcc);
}

void setup_send_delay(headers_t& headers)
{
  if(!vez::defaults::get_bool("KsSendMessageDelayEnabled"))
    return;
  std::string delay = get_cf_preferences_string("KsSendMessageDelayString", "");
  if(delay.empty())
  {
    int64_t seconds = 0;
    if(auto const value = vez::defaults::get("KsSendMessageDelay"))
    {
      // The number may be stored in several types. The unsigned one is capped at INT32_MAX before
      // it becomes signed, and text that does not start with a number yields 0.
      if(auto const* number = std::get_if<int32_t>(&*value))
        seconds = *number;
      else if(auto const* large = std::get_if<uint64_t>(&*value))
        seconds = int64_t(std::min<uint64_t>(*large, INT32_MAX));
      else if(auto const* text = std::get_if<std::string>(&*value))
        seconds = std::atoll(text->c_str());
    }
    // A missing, zero or negative delay becomes five minutes.
    if(seconds < 1)
      seconds = 300;
    // Whole minutes are written as minutes, the rest in seconds: 120 gives "2 minutes", 60 "1
    // minute", 90 "90 seconds".
    if(seconds % 60 != 0)
      delay = text::format("%lld %s", (long long)seconds, seconds == 1 ? "second" : "seconds");
    else
      delay = text::format("%lld %s", (long long)(seconds / 60), seconds == 60 ? "minute" : "minutes");
  }
  headers.emplace("#send-later-string", delay);
}

} // namespace composition
