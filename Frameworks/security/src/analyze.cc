/*
 * Walks a parsed message part and records what a security check finds on that part, choosing the
 * handler from its content type: TNEF, S/MIME envelope, multipart, or inline text. The handlers
 * pass bodies to gpg or CMS, store the resulting entries as details, and attach cleartext as new
 * subparts. Recursion comes last, so freshly added subparts are analysed in the same pass. State
 * lives on the part itself: existing subparts and earlier entries decide whether work is repeated.
 * OpenPGP signature checks finish through the callback; the other results are set before the call
 * returns.
 */
#include "analyze.h"

#include "armor.h"
#include "cms.h"
#include "debug_switch.h"
#include "gpg_run.h"
#include "gpg_status.h"
#include "security_state.h"
#include "spoofing.h"
#include "tnef.h"

#include <VezMIME/body_part.h>
#include <VezMIME/display_selection.h>

#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>

namespace security {

namespace {

void trace(char const* line)
{
  // Nothing is appended here, so callers end their text with a line feed.
  if(debug_analyze())
    std::fputs(line, stderr);
}

// Used for the debug output only: kVerify and kRecurse together give "kVerify|kRecurse", no known
// bit gives "kNone".
std::string option_names(analyze::options_t options)
{
  static std::pair<analyze::options_t, char const*> const names[] = { { analyze::kVerify, "kVerify" },
    { analyze::kDecrypt, "kDecrypt" }, { analyze::kExpandTNEF, "kExpandTNEF" },
    { analyze::kAllowNetworkFetch, "kAllowNetworkFetch" }, { analyze::kAllowAddingCertificates, "kAllowAddingCertificates" },
    { analyze::kRecurse, "kRecurse" }, { analyze::kHeaders, "kHeaders" } };
  std::vector<std::string> set;
  for(auto const& [bit, name] : names)
  {
    if(options & bit)
      set.push_back(name);
  }
  return set.empty() ? "kNone" : text::join(set, "|");
}

std::string body_text(body_part_t& part)
{
  part.decode_body();
  // An empty decoded body falls through to the raw body, and a part without a body gives an empty
  // string.
  if(!part.decoded_body.empty())
    return std::string(part.decoded_body.begin(), part.decoded_body.end());
  return part.body_begin ? std::string(part.body_begin, part.body_end) : std::string();
}

// The text is parsed as a whole MIME part, so headers at its start become the headers of the new
// subpart.
void add_subpart(body_part_t& part, std::string const& text)
{
  byte_vector_t bytes(text.begin(), text.end());
  part.add_body_part(bytes);
}

// LF becomes CR LF; a CR LF already there stays as it is.
std::string with_crlf(std::string const& text)
{
  std::string out;
  // The extra 1/32 leaves room for added carriage returns: 3200 bytes reserve 3300. More line
  // feeds than that only cost a reallocation.
  out.reserve(text.size() + text.size() / 32);
  for(std::size_t i = 0; i < text.size(); ++i)
  {
    // Testing i == 0 first keeps text[i - 1] in range. "a\nb\r\n" becomes "a\r\nb\r\n": only the
    // first line feed gains a carriage return.
    if(text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      out += '\r';
    out += text[i];
  }
  return out;
}

// Where this holds, signed parts are left unchecked, and the envelope and encrypted branches can
// attach the body as it stands instead of running a decryption.
bool carries_generation_detail(body_part_t& part)
{
  return is_generated_here(part) && has_header_value(part.get_header("security-generation-detail", no_header_value));
}

// DECRYPTION_OKAY and no failure: gpg's integrity check held.
bool decrypted(std::string const& status)
{
  std::map<std::string, std::string> const keywords = parse_keywords(lines_with_prefix(status, "[GNUPG:] "));
  return keywords.count("DECRYPTION_OKAY") && !keywords.count("DECRYPTION_FAILED");
}

details::entry_t structure_entry(std::string const& description, std::string const& risk)
{
  return { { "description", description }, { "0:Risk analysis", risk }, { "#priority", "high" } };
}

// Handles bodies that carry their content inside the CMS data. True only when a subpart was added.
bool open_smime_envelope(body_part_t& part, analyze::options_t options)
{
  part.decode_body();
  // Subparts mean the envelope was opened before; leaving here keeps the earlier entries and
  // avoids a duplicate subpart.
  if(part.num_subparts() != 0)
    return false;
  trace(" No subparts exist yet\n");
  std::string const body = body_text(part);
  if(carries_generation_detail(part))
  {
    add_subpart(part, body);
    return true;
  }
  std::string const from = get_from_address_for_verification(part);
  trace(" S/MIME decrypt/verify\n");
  std::string output;
  details::entries_t entries;
  // The fourth argument is the missing-value marker because there is no detached content;
  // verify_signed passes the signed bytes in that place.
  cms_decrypt(from, body.data(), body.size(), no_header_value, output, entries, false, false,
    options & analyze::kAllowAddingCertificates);
  bool added = false;
  // With no output the entries are still stored below, and since no subpart exists the next
  // analysis tries again.
  if(!output.empty())
  {
    add_subpart(part, output);
    // Signed data hands out its content too; only content that came out of
    // an envelope is decrypted text, to be kept out of the store and set
    // apart in the viewer.
    part.is_decrypted = std::any_of(entries.begin(), entries.end(), [](details::entry_t const& entry) {
      auto const state = entry.find("#security_state");
      return state != entry.end() && state->second == std::to_string(kDecrypted);
    });
    added = true;
  }
  part.is_security_processed = true;
  part.set_details(details::security_analysis, entries);
  return added;
}

void verify_signed(body_part_t& part, std::size_t start, std::string const& protocol, analyze::options_t options,
  analyze::callback_t const& callback)
{
  if(carries_generation_detail(part))
    return;
  std::string const from = get_from_address_for_verification(part);
  body_part_t& content = part.subpart(start);
  // The signature covers the MIME headers of the content as well as its body, in the transmitted
  // encoding with CR LF line ends. Raw bytes are therefore taken from header_begin, not the
  // decoded body; decoding first would make valid signatures fail.
  std::string const signed_data = content.header_begin && content.body_end
    ? with_crlf(std::string(content.header_begin, content.body_end)) : std::string();
  body_part_t& signature = part.subpart(start + 1);
  if(protocol == "application/pgp-signature")
  {
    auto const current = part.details.find(details::security_analysis);
    // A pending first entry means a background run has yet to report, so analysing the part again
    // does not start a second one.
    bool const pending = current != part.details.end() && !current->second.empty() &&
      current->second.front().count("#status") && current->second.front().at("#status") == "pending";
    if(!pending)
    {
      trace(" OpenPGP verify\n");
      // The callback may run after this function has returned, so the lambda holds copies of the
      // id and the callback, not a reference to the part.
      int32_t const id = part.get_id();
      details::entries_t entries;
      bool const started = run_gpg2(from, { "--verify" }, signed_data, body_text(signature), entries,
        [id, callback](std::string const&, details::entries_t const& final_entries) {
          callback(id, details::security_analysis, final_entries);
        });
      // A run that did not start never reports: its entries say why, and
      // the next display tries again.
      if(started)
        entries.push_back({ { "#status", "pending" }, { "description", "Verifying OpenPGP message signature..." },
          { "#priority", "low" } });
      part.set_details(details::security_analysis, entries);
    }
  }
  else
  {
    std::string const data = body_text(signature);
    std::string output;
    details::entries_t entries;
    // Unlike the gpg branch, this fills the entries before returning, so they go straight onto the
    // part. The output is not used: the signed content is already a subpart.
    cms_decrypt(from, data.data(), data.size(), signed_data, output, entries, false, options & analyze::kAllowNetworkFetch,
      options & analyze::kAllowAddingCertificates);
    part.set_details(details::security_analysis, entries);
  }
  part.is_security_processed = true;
}

// The encrypted data is the subpart after start; cleartext is attached below that payload, while
// the entries and flags go on the enclosing part.
bool decrypt_openpgp(body_part_t& part, std::size_t start)
{
  auto const current = part.details.find(details::security_analysis);
  // An earlier attempt that did not decrypt is tried again; a success is
  // not (its signature entries do not ask for another decryption).
  bool retry = false;
  // Without earlier entries retry stays false, and a first run proceeds only because the payload
  // has no subparts yet.
  if(current != part.details.end() && !current->second.empty())
  {
    retry = true;
    for(details::entry_t const& entry : current->second)
    {
      if(entry.count("#security_state") && entry.at("#security_state") == std::to_string(kDecrypted))
        retry = false;
    }
  }
  body_part_t& payload = part.subpart(start + 1);
  payload.decode_body();
  bool const had_subparts = payload.num_subparts() != 0;
  if(had_subparts && !retry)
    return false;
  std::string const data = body_text(payload);
  // A message generated here may hold its payload as cleartext already; only one that still begins
  // with the armour line goes to gpg.
  if(carries_generation_detail(part) && !data.starts_with("-----BEGIN PGP MESSAGE-----"))
  {
    if(had_subparts)
      return false;
    add_subpart(payload, data);
    return true;
  }
  trace(" OpenPGP decrypt\n");
  std::string output, status;
  details::entries_t entries;
  run_gpg(get_from_address_for_verification(part), { "--decrypt" }, data, no_header_value, output, status, entries);
  bool result = false;
  if(decrypted(status))
  {
    // Every carriage return goes, not just those before a line feed: "a\r\nb" becomes "a\nb".
    std::string const cleartext = text::replace_all(output, "\r", "");
    // On a retry the payload can already have subparts; the entries are then renewed and true is
    // returned without attaching the text twice.
    if(!had_subparts)
      add_subpart(payload, cleartext);
    part.is_decrypted = true;
    result = true;
  }
  part.is_security_processed = true;
  part.set_details(details::security_analysis, entries);
  return result;
}

bool analyze_structure(body_part_t& part, std::string subtype, analyze::options_t options, analyze::callback_t const& callback)
{
  part.decode_body();
  std::size_t start = 0;
  std::string protocol = no_header_value;
  if(subtype == "signed" || subtype == "encrypted")
    protocol = part.get_header_lowercased("content-type.parameter.split.protocol", no_header_value);
  // A multipart/mixed can contain the signed or encrypted pair among other parts, so start gives
  // the pair's first index and the protocol comes from the lookup, not from this part's own
  // header.
  if(subtype == "mixed" && part.num_subparts() >= 2)
  {
    std::string type;
    subtype = part.get_security_subtype(&start, &type);
    protocol = type;
  }
  if(subtype != "signed" && subtype != "encrypted")
    return false;

  std::string const name = protocol;
  // The pair occupies start and start + 1. With start 0 and four subparts, 2 and 3 are marked as
  // rogue.
  for(std::size_t index = start + 2; index < part.num_subparts(); ++index)
  {
    part.subpart(index).set_details(details::security_analysis, { structure_entry("Rogue part in " + name + " message",
      "This could be an attempt to trick an email client into wrongly showing something as signed and/or encrypted.") });
  }
  // Guards the subpart(start + 1) accesses in the handlers: with start 0 and one subpart, 1 < 2
  // stops here.
  if(part.num_subparts() < start + 2)
  {
    part.set_details(details::security_analysis, { structure_entry(
      "Unexpectedly failed to find signed and/or encrypted data in " + name + " message",
      "The structure of this MIME message is invalid. Kestrion cannot verify and/or decrypt its content.") });
    return false;
  }
  // Verification adds no subparts, hence the false after it. Other protocols fall through without
  // entries.
  if(subtype == "signed" && (options & analyze::kVerify) &&
     (protocol == "application/pgp-signature" || protocol == "application/pkcs7-signature" ||
      protocol == "application/x-pkcs7-signature"))
  {
    verify_signed(part, start, protocol, options, callback);
    return false;
  }
  if(subtype == "encrypted" && (options & analyze::kDecrypt) && protocol == "application/pgp-encrypted")
    return decrypt_openpgp(part, start);
  return false;
}

// The file name counts only for octet-stream: "winmail.dat" and "WIN1.DAT" match, "mywin.dat" does
// not, as the pattern is anchored.
bool is_tnef(body_part_t& part, std::string const& subtype)
{
  static regexp::pattern_t const windows_data("^(?i:win.*\\.dat)$");
  std::string const name = part.get_filename(false);
  return subtype == "ms-tnef" ||
    (subtype == "octet-stream" && regexp::search(windows_data, name.data(), name.data() + name.size()));
}

} // namespace

bool is_generated_here(body_part_t const& part)
{
  // The message the part belongs to: a message attached to one generated
  // here (a forward) is still someone else's, headers and all.
  body_part_t const* head = &part;
  while(head->parent && !head->parent->is_message())
    head = head->parent;
  return !head->parent && head->headers.count("#security") != 0;
}

std::string get_from_address_for_verification(body_part_t& part)
{
  // For a text part in an attached message, the walk skips to that message's head, and goes on to
  // the outer message if the head has no From address.
  for(body_part_t* at = &part; at; at = at->parent)
  {
    // A body part's own headers, or those of a cleartext that came out of a
    // decryption, are the sender's free text: naming another address there
    // would make someone else's signature read as the sender's.
    if(at->parent && !at->parent->is_message())
      continue;
    std::string const address = at->get_header("from.address", no_header_value);
    if(has_header_value(address))
      return address;
  }
  return no_header_value;
}

bool analyze_body_part(body_part_t& part, analyze::options_t options, analyze::callback_t const& callback)
{
  if(debug_analyze())
    std::fprintf(stderr, "Analyzing message (%s): %s\n", part.mime_type().c_str(), option_names(options).c_str());
  if(options & analyze::kHeaders)
    analyze_address_headers(part);
  // Parsing turned these headers into entries; on received mail they are the
  // sender's words, not results of ours (they could claim "signed").
  if(!is_generated_here(part))
  {
    part.details.erase(details::security_generation);
    part.details.erase(details::html_generation);
  }
  // Either option is enough to enter the security branch; the handlers test the individual bits
  // again where they differ.
  bool const secure = options & (analyze::kVerify | analyze::kDecrypt);
  // Entries of an earlier analysis must not remain as findings when this call checks nothing.
  if(!secure)
    part.details.erase(details::security_analysis);

  // A part without a content type is treated as text/plain, the MIME default, so armoured blocks
  // in it are still found.
  std::string const type = part.get_header_lowercased("content-type.type", "text");
  std::string const subtype = part.get_header_lowercased("content-type.subtype", "plain");
  bool result = false;
  // This test comes first, so a TNEF part is never tried as S/MIME, even when expansion is not
  // asked for.
  if(type == "application" && is_tnef(part, subtype))
    result = (options & analyze::kExpandTNEF) && deflate_tnef(part);
  else if(secure)
  {
    trace(" Asked to S/MIME decrypt/verify\n");
    if(type == "application" && (subtype == "pkcs7-mime" || subtype == "x-pkcs7-mime"))
      result = open_smime_envelope(part, options);
    else if(type == "multipart")
      result = analyze_structure(part, subtype, options, callback);
    else if(type == "text" && get_disposition(part, false) == "inline")
      result = analyze_armored_text(part, options, get_from_address_for_verification(part));
  }

  if(options & analyze::kRecurse)
  {
    // The subpart count is read anew on each pass, and the recursive call stands left of || so
    // that it runs for every subpart; the other way round, the first true would skip the remaining
    // siblings.
    for(std::size_t index = 0; index < part.num_subparts(); ++index)
      result = analyze_body_part(part.subpart(index), options, callback) || result;
  }
  return result;
}

bool analyze_body_part_without_callback(body_part_t& part, analyze::options_t options)
{
  return analyze_body_part(part, options, [](int, details::details_t, details::entries_t const&) {});
}

} // namespace security
