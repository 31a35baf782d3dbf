// Dates, message ids and template expansion of outgoing messages.
#include "message_identity.h"

#include "body_part.h"
#include "date_interpreter.h"
#include "field_parser_registry.h"
#include "header_scan.h"
#include "rfc822_date_parser.h"

#include <foundation/format_string.h>
#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/uuid.h>
#include <platform/clock.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

using header::scan::is_space;

// "Tue, 02 Jan 2024 15:04:05 +0100": English names whatever the locale, the
// zone as hours and minutes east of UTC.
std::string date_value(long seconds)
{
  // The names are indexed by tm_wday, where 0 is Sunday, and tm_mon, where 0 is January, so the
  // order of both lists matters.
  static char const* const days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
  static char const* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
  std::time_t const time = seconds;
  std::tm local{};
  // A time whose year does not fit the calendar fields makes localtime_r fail; the empty result
  // tells touch to leave the message alone.
  if(!localtime_r(&time, &local))
    return {};
  long const offset_minutes = local.tm_gmtoff / 60;
  // The digits come from the absolute offset and the sign is printed separately. An offset of
  // -12600 seconds is -210 minutes, which gives 3 * 100 + 30 = 330 and prints as "-0330".
  long const zone = (std::labs(offset_minutes) / 60) * 100 + std::labs(offset_minutes) % 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d %c%04ld", days[local.tm_wday], local.tm_mday,
    months[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
    offset_minutes < 0 ? '-' : '+', zone);
  return text;
}

// The pattern is anchored at both ends, so the whole text must match: "mail.example.org" passes,
// while "a..b", ".a" and a bracketed address literal fail.
bool is_dot_atom(std::string const& text)
{
  static regexp::pattern_t const dot_atom("\\A[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*\\z");
  return !text.empty() && regexp::search(dot_atom, text.data(), text.data() + text.size());
}

// Letter case, blanks at either end and the length and kind of blank runs
// inside do not count.
bool same_topic(std::string const& a, std::string const& b)
{
  // Two cursors walk the texts in step without building normalised copies. "Plan  B " and "plan b"
  // are the same topic, "PlanB" and "plan b" are not.
  std::size_t i = 0, j = 0;
  auto skip = [](std::string const& text, std::size_t& at) {
    while(at < text.size() && is_space(text[at]))
      ++at;
  };
  skip(a, i);
  skip(b, j);
  while(i < a.size() && j < b.size())
  {
    bool const blank_a = is_space(a[i]), blank_b = is_space(b[j]);
    if(blank_a != blank_b)
    {
      // A run at the end of one text may face the end of the other.
      std::size_t ei = i, ej = j;
      skip(a, ei);
      skip(b, ej);
      return ei == a.size() && ej == b.size();
    }
    // Both cursors stand on blanks here. Skipping each run whole makes one space equal to a tab or
    // to several spaces.
    if(blank_a)
    {
      skip(a, i);
      skip(b, j);
      continue;
    }
    if(text::ascii_lower(a[i]) != text::ascii_lower(b[j]))
      return false;
    ++i;
    ++j;
  }
  // The loop ends as soon as one text is used up, so the other may still have trailing blanks;
  // anything else left over makes the topics differ.
  skip(a, i);
  skip(b, j);
  return i == a.size() && j == b.size();
}

bool contains_was(std::string const& text)
{
  // Adding 4 on the left keeps text[at + 3] in range and avoids the unsigned wrap that size() - 4
  // would give for a short text.
  for(std::size_t at = 0; at + 4 <= text.size(); ++at)
  {
    if(text::ascii_lower(text[at]) == 'w' && text::ascii_lower(text[at + 1]) == 'a' && text::ascii_lower(text[at + 2]) == 's'
      && text[at + 3] == ':')
      return true;
  }
  return false;
}

} // namespace

std::string create_message_id(std::string const& from)
{
  // A From value without a readable address yields an empty domain, which fails the dot-atom test
  // and so ends at the fallback.
  std::string address = loaded_field_parsers().apply_field_string("from.address", from);
  if(is_no_header_value(address))
    address.clear();
  // The last "@" separates the domain, because a quoted local part may contain one itself. An
  // address without "@" is tried as a domain whole.
  std::size_t const at = address.rfind('@');
  std::string domain = at == std::string::npos ? address : address.substr(at + 1);
  if(!is_dot_atom(domain))
  {
    std::fprintf(stderr, "Warning: Unable to use '%s' for the Message-ID header.\n", domain.c_str());
    domain = fallback_message_id_domain;
  }
  return vez::to_s(vez::uuid_t::random()) + "@" + domain;
}

bool reasonable_subject_change(std::string const& answered, std::string const& reply)
{
  if(is_no_header_value(answered) || is_no_header_value(reply))
    return true;
  // The bodies are compared without their prefixes; whether a prefix was dropped is judged
  // separately once the topics agree.
  std::string const answered_body = loaded_field_parsers().apply_field_string("subject.body", answered);
  std::string const reply_body = loaded_field_parsers().apply_field_string("subject.body", reply);
  if(is_no_header_value(answered_body) || is_no_header_value(reply_body) || answered_body.empty())
    return true;

  if(same_topic(answered_body, reply_body))
  {
    // With the topic unchanged, one case is refused: "Re: Plan" answered by "Plan". Going from
    // "Plan" to "Re: Plan" is accepted.
    bool const answered_prefix = !is_no_header_value(loaded_field_parsers().apply_field_string("subject.prefix", answered));
    bool const reply_prefix = !is_no_header_value(loaded_field_parsers().apply_field_string("subject.prefix", reply));
    return !answered_prefix || reply_prefix;
  }
  // For a new topic the marker "was:" is enough; the text after it is not compared with the old
  // subject.
  return contains_was(reply_body);
}

// The new date is formatted, parsed back and compared before the first set_header, so both early
// returns leave every field as it was.
void body_part_t::touch(long seconds)
{
  bool const resent = is_resent();
  std::string const date_name = resent ? "resent-date" : "date";
  std::string const value = date_value(seconds);
  // A moment past year 9999 (a send-later time typed as thousands of
  // decades) has no Date that a reader takes, ours included; the message
  // keeps the date it has rather than losing it.
  rfc822_date_parser_t parser(value.data(), value.data() + value.size());
  if(value.empty() || !parser.parse())
  {
    std::fprintf(stderr, "Warning: Unable to write a Date field for %ld seconds since 1970; the message keeps its date.\n",
      seconds);
    return;
  }
  // Dates have a resolution of one second. Touching again within the same second returns here and
  // so keeps the existing message id.
  if(get_header(date_name, no_header_value) == value)
    return;

  set_header(date_name, value);
  set_header("#date", parser.local_canonical_format());
  set_header("#date-received", parser.canonical_format());
  set_header("#date-sent", parser.canonical_format());
  // A changed date comes with a new id, in the resent field when the message is resent, so that
  // the original id of such a message survives.
  set_header(resent ? "resent-message-id" : "message-id", "<" + create_message_id(get_header("from", "unknown")) + ">");
}

void body_part_t::reset_date()
{
  int64_t seconds = date_interpreter::string_to_time(get_header("#send-later-string", no_header_value));
  // Zero counts as "no send-later time", so the current clock time is used instead.
  if(seconds == 0)
    seconds = std::chrono::duration_cast<std::chrono::seconds>(vez::clock::now().time_since_epoch()).count();
  touch(static_cast<long>(seconds));
}

// Works in two passes: all values are collected first and written afterwards, because set_header
// and add_header would change the container being walked.
void body_part_t::expand(std::map<std::string, std::string> const& variables, std::function<void(unsigned long)> const& block)
{
  // Name to its values; a field of several values is set as a whole.
  std::map<std::string, std::vector<std::string>> ordinary, pseudo;
  std::string name;
  // The jump to upper_bound passes all entries of the current name, so a repeated field is handled
  // once, with its values together and in order.
  for(auto it = headers.begin(); it != headers.end(); it = headers.upper_bound(name))
  {
    name = it->first;
    bool changed = false;
    std::vector<std::string> values;
    for(auto [first, last] = headers.equal_range(name); first != last; ++first)
    {
      std::string const& value = first->second;
      values.push_back(value.find('$') == std::string::npos ? value : format_string::expand(value, variables));
      changed = changed || values.back() != value;
    }
    // Names starting with "#" are collected even when unchanged, ordinary fields when at least one
    // value changed.
    if(name.front() == '#')
      pseudo.emplace(name, std::move(values));
    else if(changed)
      ordinary.emplace(name, std::move(values));
  }

  auto install = [this](std::map<std::string, std::vector<std::string>> const& fields) {
    for(auto const& [field, values] : fields)
    {
      // The first value goes through set_header and the others are added behind it. The list
      // cannot be empty, since its name came from an existing entry.
      set_header(field, values.front());
      for(std::size_t i = 1; i < values.size(); ++i)
        add_header(field, values[i]);
    }
  };
  // Pseudo fields are written last, so the values collected above are the ones that stand after
  // the ordinary fields have been set.
  install(ordinary);
  install(pseudo);
  if(block)
    block(0);
}
