#include "armor.h"

#include "gpg_run.h"
#include "gpg_status.h"

#include <VezMIME/body_part.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <map>

namespace security {

namespace {

std::string const begin_message = "-----BEGIN PGP MESSAGE-----";
std::string const end_message = "-----END PGP MESSAGE-----";
std::string const begin_signed = "-----BEGIN PGP SIGNED MESSAGE-----";
std::string const begin_signature = "-----BEGIN PGP SIGNATURE-----";
std::string const end_signature = "-----END PGP SIGNATURE-----";

struct line_t {
  std::size_t begin, end; // end excludes the line feed
};

std::vector<line_t> lines_of(std::string const& text)
{
  std::vector<line_t> lines;
  std::size_t begin = 0;
  for(;;)
  {
    std::size_t const end = text.find('\n', begin);
    if(end == std::string::npos)
    {
      lines.push_back({ begin, text.size() });
      return lines;
    }
    lines.push_back({ begin, end });
    begin = end + 1;
  }
}

bool only_blanks(std::string const& text, std::size_t begin, std::size_t end)
{
  return text.find_first_not_of(" \t\n", begin) >= end;
}

// The HTML text with its tags and the blanks at both ends of each line
// removed, so that armour written into HTML can be read.
std::string text_of_html(std::string const& html)
{
  std::string stripped;
  for(std::size_t at = 0; at < html.size();)
  {
    std::size_t const close = html[at] == '<' ? html.find('>', at) : std::string::npos;
    if(close != std::string::npos)
      at = close + 1;
    else
      stripped += html[at++];
  }
  std::vector<std::string> lines = text::split(stripped, "\n");
  for(std::string& line : lines)
  {
    std::size_t const first = line.find_first_not_of(' ');
    line = first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(' ') - first + 1);
  }
  return text::join(lines, "\n");
}

// gpg checked a signature (good or not) of the data it read.
bool checked_signature(std::map<std::string, std::string> const& keywords)
{
  for(char const* result : { "GOODSIG", "BADSIG", "EXPSIG", "EXPKEYSIG", "REVKEYSIG" })
  {
    if(keywords.count(result))
      return true;
  }
  return false;
}

details::entry_t plain_piece_entry()
{
  return {
    { "description", "This is an unencrypted/unsigned part found within text with armored PGP segments" },
    { "0:Risk analysis", "The structure of this message is suspicious since some parts are either signed or encrypted "
                         "while other parts are not." },
    { "#priority", "medium" },
  };
}

} // namespace

std::vector<armor_segment_t> armor_segments(std::string const& text)
{
  std::vector<armor_segment_t> segments;
  std::vector<line_t> const lines = lines_of(text);
  auto is = [&](std::size_t index, std::string const& marker) {
    return text.compare(lines[index].begin, lines[index].end - lines[index].begin, marker) == 0;
  };
  auto find = [&](std::size_t from, std::string const& marker) {
    for(std::size_t index = from; index < lines.size(); ++index)
    {
      if(is(index, marker))
        return index;
    }
    return lines.size();
  };
  // Every OpenPGP reader ends the signed text at the first line that begins
  // with five dashes (a signer escapes its own such lines) and reads the
  // signature from there, whatever the rest of that line says. Ending it
  // later would show text the signature does not cover as signed, so a
  // block whose first such line is not the exact marker has no end.
  auto signed_text_end = [&](std::size_t from) {
    for(std::size_t index = from; index < lines.size(); ++index)
    {
      if(lines[index].end - lines[index].begin >= 5 && text.compare(lines[index].begin, 5, "-----") == 0)
        return is(index, begin_signature) ? index : lines.size();
    }
    return lines.size();
  };

  std::size_t plain_start = 0;
  bool found = false;
  for(std::size_t index = 0; index < lines.size(); ++index)
  {
    bool const encrypted = is(index, begin_message);
    if(!encrypted && !is(index, begin_signed))
      continue;
    std::size_t inner_end_line, close;
    if(encrypted)
      inner_end_line = close = find(index + 1, end_message);
    else
    {
      inner_end_line = signed_text_end(index + 1);
      close = inner_end_line == lines.size() ? lines.size() : find(inner_end_line + 1, end_signature);
    }
    if(close == lines.size())
      break;

    std::size_t const block_begin = lines[index].begin;
    if(!only_blanks(text, plain_start, block_begin))
      segments.push_back({ plain_start, block_begin - plain_start, plain_start, block_begin - plain_start, false, false });
    armor_segment_t block;
    block.begin = block_begin;
    block.length = lines[close].end - block_begin;
    block.inner_begin = lines[index].end;
    block.inner_length = lines[inner_end_line].begin - block.inner_begin;
    block.is_signed = !encrypted;
    block.is_encrypted = encrypted;
    segments.push_back(block);
    found = true;
    plain_start = close + 1 < lines.size() ? lines[close + 1].begin : text.size();
    index = close;
  }
  if(!found)
    return {};
  if(!only_blanks(text, plain_start, text.size()))
    segments.push_back({ plain_start, text.size() - plain_start, plain_start, text.size() - plain_start, false, false });
  return segments;
}

bool analyze_armored_text(body_part_t& part, analyze::options_t options, std::string const& from)
{
  part.decode_body();
  if(part.num_subparts() != 0)
    return false;

  std::string const subtype = part.get_header_lowercased("content-type.subtype", "plain");
  std::string text;
  bool const html = subtype == "html";
  if(html)
  {
    if(part.parent && part.parent->mime_type() == "multipart/alternative")
      return false;
    char const* first = part.canonical_begin();
    std::string const canonical = first ? std::string(first, part.canonical_end()) : std::string();
    if(canonical.find(begin_signed) == std::string::npos && canonical.find(begin_message) == std::string::npos)
      return false;
    text = text_of_html(canonical);
  }
  else if(subtype == "plain")
  {
    char const* first = part.canonical_begin();
    text = first ? std::string(first, part.canonical_end()) : std::string();
  }
  else
    return false;

  if(!(options & analyze::kDecrypt) || text.empty())
    return false;
  std::vector<armor_segment_t> const segments = armor_segments(text);
  if(segments.empty())
    return false;

  part.is_security_processed = true;
  // The canonical text is UTF-8; cleartext found in HTML is never shown as
  // HTML (it could bring its own markup and remote content).
  std::string const text_type = "Content-Type: text/plain; charset=utf-8\n\n";
  std::string const decrypted_type =
    html ? "Content-Type: text/plain\n\n" : "Content-Type: " + part.get_header("content-type", "text/plain") + "\n\n";
  for(armor_segment_t const& segment : segments)
  {
    std::string subpart_text;
    details::entries_t entries;
    if(segment.is_signed || segment.is_encrypted)
    {
      std::string output, status;
      run_gpg(from, { segment.is_signed ? "--verify" : "--decrypt" }, text.substr(segment.begin, segment.length),
        no_header_value, output, status, entries);
      std::map<std::string, std::string> const keywords = parse_keywords(lines_with_prefix(status, "[GNUPG:] "));
      if(keywords.count("DECRYPTION_OKAY") && !keywords.count("DECRYPTION_FAILED"))
      {
        subpart_text = decrypted_type + text::replace_all(output, "\r", "");
        part.is_decrypted = true;
      }
      else if(segment.is_encrypted && checked_signature(keywords))
      {
        // Signed, not encrypted: the signature covers the data gpg read out
        // of the armour, never the armour's header lines, which anyone can
        // add and gpg does not check.
        subpart_text = decrypted_type + text::replace_all(output, "\r", "");
      }
      else
        subpart_text = text_type + text.substr(segment.inner_begin, segment.inner_length);
    }
    else
    {
      subpart_text = text_type + text.substr(segment.begin, segment.length);
      entries = { plain_piece_entry() };
    }
    byte_vector_t bytes(subpart_text.begin(), subpart_text.end());
    part.add_body_part(bytes).set_details(details::security_analysis, entries);
  }
  return true;
}

} // namespace security
