/*
 * Makes synthetic mail messages, complete with headers, threads and MIME parts, as a function of a
 * seed, an index and the options. Each message draws its choices from a random stream of its own,
 * so no state is shared between messages and none has to be made before another. The order of the
 * draws is part of the result: the first gives the kind, the next ones the sender, the parent and
 * the subject, and the rest the other headers and the body. A reply finds its thread by replaying
 * the start of its ancestors' streams. A draw added, removed or moved therefore changes what
 * follows it in the stream, and one moved near the start can change the threads too.
 */
#include "message_corpus.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace ks::test {
namespace {

// splitmix64: a stream per (seed, index), so any message can be made alone.
class random_t {
public:
  // The index is taken plus one so that index 0 also contributes to the state; the products wrap
  // modulo 2^64, which unsigned arithmetic defines.
  random_t(uint64_t seed, uint64_t index) : _state(seed * 0x9E3779B97F4A7C15ull ^ (index + 1) * 0xD1B54A32D192ED03ull) { }
  uint64_t next()
  {
    // The state only steps by a constant; the shifts and multiplications below turn neighbouring
    // states into unrelated outputs.
    uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n = 0 it returns 0 without drawing, so the stream does not move on.
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  // Costs one draw whatever the outcome; 0 percent is never true and 100 always is.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T, size_t N>
  T const& pick(std::array<T, N> const& items) { return items[below(N)]; }

private:
  uint64_t _state;
};

// Some names here and among the last names are not ASCII, so that From, To and Cc also get encoded
// words.
constexpr std::array<std::string_view, 16> first_names = { "Anna", "Bernd", "Chloé", "David", "Eva", "Farid", "Greta", "Hiro",
  "Ines", "Jonas", "Kasia", "Lars", "Mei", "Nils", "Olga", "Pablo" };
constexpr std::array<std::string_view, 12> last_names = { "Schmidt", "Müller", "Okafor", "Lindqvist", "Tanaka", "Rossi", "Novak",
  "García", "Dubois", "Kowalski", "Jensen", "Silva" };
constexpr std::array<std::string_view, 8> domains = { "example.com", "example.org", "example.net", "mail.example.de",
  "lists.example.org", "corp.example.com", "uni.example.edu", "shop.example.co.uk" };
constexpr std::array<std::string_view, 24> words = { "project", "meeting", "budget", "release", "draft", "report", "schedule",
  "review", "invoice", "travel", "update", "question", "proposal", "deadline", "team", "server", "backup", "contract",
  "agenda", "feedback", "design", "numbers", "quarter", "customer" };
constexpr std::array<std::string_view, 20> sentence_words = { "we", "should", "look", "at", "the", "next", "steps", "before",
  "Friday", "and", "I", "think", "this", "is", "fine", "but", "please", "check", "again", "thanks" };
constexpr std::array<std::string_view, 6> lists = { "dev.lists.example.org", "announce.example.net", "users.example.com",
  "team.corp.example.com", "", "" };

// Draws first name, last name and domain, in that order. The local part is made plain lower-case
// ASCII, while `name_out`, when given, gets the name as it is spelled in the tables.
std::string address_of(random_t& random, std::string* name_out = nullptr)
{
  std::string first(random.pick(first_names));
  std::string last(random.pick(last_names));
  std::string local = first + "." + last;
  for(char& c : local)
  {
    // This works on bytes, so a two-byte UTF-8 letter becomes two x: "Chloé.Müller" gives
    // "chloxx.mxxller".
    if(static_cast<unsigned char>(c) >= 0x80)
      c = 'x';
    else if(c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  }
  if(name_out)
    *name_out = first + " " + last;
  return local + "@" + std::string(random.pick(domains));
}

bool is_ascii(std::string const& text)
{
  for(char c : text)
  {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // never pass for non-ASCII.
    if(static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

// An RFC 2047 B-word for non-ASCII text.
std::string encoded_word(std::string const& text)
{
  static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "=?UTF-8?B?";
  size_t i = 0;
  // Whole groups of three bytes become four characters. Writing the test as i + 2 < size avoids
  // the wrap that size - 2 would have on texts shorter than two bytes.
  for(; i + 2 < text.size(); i += 3)
  {
    uint32_t const n = uint32_t(uint8_t(text[i])) << 16 | uint32_t(uint8_t(text[i + 1])) << 8 | uint8_t(text[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if(i + 1 == text.size())
  {
    uint32_t const n = uint32_t(uint8_t(text[i])) << 16;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  }
  else if(i + 2 == text.size())
  {
    // Two bytes left make three characters and one pad: "é" is C3 A9, which gives "w6k=".
    uint32_t const n = uint32_t(uint8_t(text[i])) << 16 | uint32_t(uint8_t(text[i + 1])) << 8;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out + "?=";
}

// The text is encoded as a whole or not at all, so one non-ASCII letter puts a complete name or
// subject, "Re: " included, into the encoded word.
std::string header_text(std::string const& text)
{
  return is_ascii(text) ? text : encoded_word(text);
}

std::string mailbox(random_t& random)
{
  std::string name;
  std::string const address = address_of(random, &name);
  return header_text(name) + " <" + address + ">";
}

std::string sentence(random_t& random)
{
  std::string text;
  // 6 to 17 words; the count is never 0, which the access to text[0] below relies on.
  size_t const count = 6 + random.below(12);
  for(size_t i = 0; i != count; ++i)
  {
    if(i)
      text += ' ';
    text += (random.chance(20) ? random.pick(words) : random.pick(sentence_words));
  }
  text[0] = char(text[0] >= 'a' && text[0] <= 'z' ? text[0] - 'a' + 'A' : text[0]);
  return text + ".";
}

// Each paragraph has one to four sentences, a line each, and ends with a blank line, which html_of
// later reads as a paragraph break. With `quote`, two to nine quoted lines follow. The text ends
// with a signature and a line end, so a MIME delimiter can be appended directly.
std::string paragraphs(random_t& random, size_t count, bool quote)
{
  std::string text;
  for(size_t p = 0; p != count; ++p)
  {
    size_t const lines = 1 + random.below(4);
    for(size_t l = 0; l != lines; ++l)
      text += sentence(random) + "\n";
    text += "\n";
  }
  if(quote)
  {
    text += "On Monday someone wrote:\n";
    size_t const lines = 2 + random.below(8);
    for(size_t l = 0; l != lines; ++l)
      text += "> " + sentence(random) + "\n";
  }
  return text + "-- \n" + std::string(random.pick(first_names)) + "\n";
}

std::string html_of(std::string const& plain)
{
  std::string html = "<html><head><meta charset=\"utf-8\"></head><body>\n<p>";
  for(size_t i = 0; i != plain.size(); ++i)
  {
    char const c = plain[i];
    // Two line ends close a paragraph, and the extra step skips the second one: "a\n\nb" becomes
    // "a</p>", a line end and "<p>b". A single line end becomes a <br>.
    if(c == '\n' && i + 1 < plain.size() && plain[i + 1] == '\n')
    {
      html += "</p>\n<p>";
      ++i;
    }
    else if(c == '<')
      html += "&lt;";
    else if(c == '>')
      html += "&gt;";
    else if(c == '&')
      html += "&amp;";
    else if(c == '\n')
      html += "<br>\n";
    else
      html += c;
  }
  return html + "</p>\n</body></html>\n";
}

std::string base64_lines(std::string const& bytes)
{
  static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for three bytes, one line end for each 57 bytes, and a little room for padding
  // and the last line end.
  out.reserve(bytes.size() * 4 / 3 + bytes.size() / 57 + 8);
  size_t column = 0;
  for(size_t i = 0; i < bytes.size(); i += 3)
  {
    // Missing bytes of the last group count as zero bits here and are shown as '=' below.
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if(i + 1 < bytes.size())
      n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if(i + 2 < bytes.size())
      n |= uint8_t(bytes[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    // 76 characters hold 57 bytes. 58 bytes give one full line and a second one of four
    // characters.
    if((column += 4) == 76)
    {
      out += '\n';
      column = 0;
    }
  }
  // A full last line already has its line end, so 57 bytes do not leave a blank line behind; empty
  // input gives empty output.
  if(column)
    out += '\n';
  return out;
}

std::string attachment_bytes(random_t& random, bool image, bool small = false)
{
  // 100 to 499 bytes when small, otherwise 2000 to 31999 for an image and 2000 to 21999 for a PDF.
  // Only the leading signature is that of the format; the rest is random.
  size_t const size = small ? 100 + random.below(400) : 2000 + random.below(image ? 30000 : 20000);
  std::string bytes = image ? std::string("\x89PNG\r\n\x1a\n", 8) : std::string("%PDF-1.4\n");
  bytes.reserve(size);
  while(bytes.size() < size)
  {
    uint64_t const r = random.next();
    bytes.append(reinterpret_cast<char const*>(&r), 8);
  }
  // The loop adds eight bytes at a time and can overshoot by up to seven, which are cut off here.
  bytes.resize(size);
  return bytes;
}

std::string message_id_of(uint64_t seed, uint64_t index)
{
  char text[80];
  std::snprintf(text, sizeof(text), "%llx.%llu@mail.example.com", static_cast<unsigned long long>(seed), static_cast<unsigned long long>(index));
  return text;
}

// What the start of a message's stream decides, in the order it is drawn:
// the kind, the sender, whether it is a reply and to which earlier message,
// its own subject. Replaying it alone lets a reply name its ancestors and
// its thread's subject without making those messages.
struct head_t {
  std::string from_name;
  std::string from_address;
  // Empty for a message that starts a thread; otherwise below the message's own index.
  std::optional<uint64_t> parent;
  std::string subject; // without "Re: "
};

// Leaves `random` just behind the head's draws, where corpus_message goes on with the rest of the
// message.
head_t head_of(random_t& random, uint64_t index)
{
  head_t head;
  // corpus_kind takes this same first value from a stream of its own; it is dropped here to keep
  // the later draws in place.
  random.next(); // the kind's roll
  head.from_address = address_of(random, &head.from_name);
  // A reply answers any earlier message with the same chance, so a thread
  // keeps growing with its size: thread sizes fall off as a power law
  // (most messages alone or in small threads, a few long ones), but no
  // thread takes in a share of the whole corpus.
  if(index > 0 && random.chance(35))
    head.parent = random.below(index);
  head.subject = std::string(random.pick(words)) + " " + std::string(random.pick(words)) + " #" + std::to_string(index % 997);
  if(random.chance(15))
    head.subject += " – Überblick";
  return head;
}

// Uses a fresh stream, so looking up an ancestor does not move the stream of the message being
// made.
head_t head_of(uint64_t seed, uint64_t index)
{
  random_t random(seed, index);
  return head_of(random, index);
}

// The date of message `index`: ten minutes apart from 1 January 2025 on, a
// little earlier or later within those ten minutes, so a reply is always
// dated after what it answers.
std::string date_of(uint64_t index, uint64_t jitter_seconds)
{
  // The remainder keeps the shift below the ten-minute step, so the dates rise strictly with the
  // index.
  int64_t const seconds = 1735686000 + int64_t(index) * 600 + int64_t(jitter_seconds % 600); // 2025-01-01 00:00 +0100
  int64_t const local = seconds + 3600;
  int64_t const days = local / 86400;
  int64_t const in_day = local % 86400;
  // Civil date of a day count from 1970-01-01 (proleptic Gregorian).
  int64_t const z = days + 719468;
  // An era is 400 years, or 146097 days. Years are counted from 1 March, which puts the leap day
  // last. For index 0 without a shift, days is 20089, z 739557, doe 9072, yoe 24, doy 306 and mp
  // 10, which gives day 1, month 1 and year 2025.
  int64_t const era = z / 146097;
  int64_t const doe = z - era * 146097;
  int64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t const mp = (5 * doy + 2) / 153;
  int64_t const day = doy - (153 * mp + 2) / 5 + 1;
  int64_t const month = mp < 10 ? mp + 3 : mp - 9;
  int64_t const year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Starts with Thursday because day 0, 1 January 1970, was one; 20089 % 7 is 6, a Wednesday.
  static char const* const weekdays[] = { "Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed" };
  static char const* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d +0100", weekdays[days % 7], int(day), months[month - 1], int(year),
    int(in_day / 3600), int(in_day / 60 % 60), int(in_day % 60));
  return text;
}

} // namespace

message_kind_t corpus_kind(uint64_t seed, uint64_t index)
{
  random_t random(seed, index);
  uint64_t const roll = random.below(100);
  // 55 percent plain, 25 alternative and 20 with attachments: a roll of 54 is plain, 55 and 79 are
  // alternative, 80 is an attachment.
  return roll < 55 ? message_kind_t::plain : roll < 80 ? message_kind_t::alternative : message_kind_t::attachment;
}

std::optional<uint64_t> corpus_parent(uint64_t seed, uint64_t index)
{
  return head_of(seed, index).parent;
}

corpus_message_t corpus_message(uint64_t seed, uint64_t index, corpus_options_t options)
{
  corpus_message_t result;
  result.kind = corpus_kind(seed, index);
  // Starts the stream again from its beginning, since head_of expects the kind's roll as the first
  // value.
  random_t random(seed, index);
  result.message_id = message_id_of(seed, index);

  head_t const head = head_of(random, index);
  std::string const& from_name = head.from_name;
  std::string const& from_address = head.from_address;
  std::string const domain = from_address.substr(from_address.find('@') + 1);
  bool const reply = head.parent.has_value();
  // The ancestors, oldest first: each index is below the one it answers.
  std::vector<uint64_t> ancestors;
  // Ends because each parent's index is lower than its child's. If message 9 answers 4 and 4
  // answers 0, the list becomes 0, 4: the front is the thread's first message and the back is the
  // one answered.
  for(std::optional<uint64_t> up = head.parent; up;)
  {
    ancestors.insert(ancestors.begin(), *up);
    up = head_of(seed, *up).parent;
  }
  // A reply takes the subject of the thread's first message; the one drawn for itself goes unused.
  std::string subject = reply ? "Re: " + head_of(seed, ancestors.front()).subject : head.subject;
  std::string const list(random.pick(lists));

  // The sum passed on is at most 1439 and date_of takes it as seconds modulo 600: 23 and 59 give
  // 1439, a shift of 239 seconds.
  uint64_t const hour = random.below(24);
  std::string const date = date_of(index, hour * 60 + random.below(60));

  std::string& t = result.text;
  t.reserve(4096);
  size_t const hops = 1 + random.below(3);
  for(size_t h = 0; h != hops; ++h)
  {
    t += "Received: from mx" + std::to_string(h + 1) + "." + domain + " (mx" + std::to_string(h + 1) + "." + domain
      + " [192.0.2." + std::to_string(random.below(250) + 1) + "])\n\tby mail.example.com with ESMTPS id "
      + std::to_string(random.next() % 1000000007) + "\n\tfor <me@example.com>; " + date + "\n";
  }
  // The 32 bytes make 44 base64 characters, the last a pad; 43 are kept, which also drops the line
  // end, and the pad is written by hand. The values have the shape of a signature but sign
  // nothing.
  t += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + domain + "; s=s1;\n\th=from:to:subject:date:message-id;\n\tbh="
    + base64_lines(attachment_bytes(random, false).substr(0, 32)).substr(0, 43) + "=;\n\tb=" + std::to_string(random.next()) + std::to_string(random.next()) + "\n";
  t += "Authentication-Results: mail.example.com; dkim=pass header.d=" + domain + "; spf=pass smtp.mailfrom=" + domain + "\n";
  t += "Message-ID: <" + result.message_id + ">\n";
  t += std::string("Date: ") + date + "\n";
  t += "From: " + header_text(from_name) + " <" + from_address + ">\n";
  t += "To: " + mailbox(random);
  if(random.chance(30))
    t += ", " + mailbox(random);
  t += "\n";
  if(random.chance(30))
    t += "Cc: " + mailbox(random) + "\n";
  t += "Subject: " + header_text(subject) + "\n";
  if(reply)
  {
    t += "In-Reply-To: <" + message_id_of(seed, ancestors.back()) + ">\n";
    t += "References:";
    // The first ID follows the field name and each further one goes on a folded line of its own.
    // Comparing with the front is enough because no index occurs twice.
    for(uint64_t const ancestor : ancestors)
      t += (ancestor == ancestors.front() ? " <" : "\n\t<") + message_id_of(seed, ancestor) + ">";
    t += "\n";
  }
  if(!list.empty())
    t += "List-Id: <" + list + ">\nList-Unsubscribe: <mailto:leave@" + list + ">\n";
  t += "MIME-Version: 1.0\n";

  // The first place where `small` matters: the headers above are the same with and without it. It
  // allows one paragraph instead of one to five.
  std::string const plain = paragraphs(random, 1 + random.below(options.small ? 1 : 5), reply);
  // No line of the generated bodies begins with "--=_b", so a delimiter cannot be mistaken for
  // content.
  std::string const boundary = "=_b" + std::to_string(index) + "_" + std::to_string(random.next() % 100000);
  switch(result.kind)
  {
  case message_kind_t::plain:
    t += "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" + plain;
    break;
  case message_kind_t::alternative:
    t += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\n\n";
    // The delimiters are appended without a line end before them, so each body must bring its own;
    // paragraphs, html_of and base64_lines all do.
    t += "--" + boundary + "\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" + plain;
    t += "--" + boundary + "\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" + html_of(plain);
    t += "--" + boundary + "--\n";
    break;
  case message_kind_t::attachment:
  {
    t += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\nThis is a multi-part message in MIME format.\n\n";
    // Half of these messages carry the text as a nested alternative with its own boundary, which
    // is closed before the attachments follow in the outer one.
    if(random.chance(50))
    {
      std::string const inner = boundary + "_alt";
      t += "--" + boundary + "\nContent-Type: multipart/alternative; boundary=\"" + inner + "\"\n\n";
      t += "--" + inner + "\nContent-Type: text/plain; charset=utf-8\n\n" + plain;
      t += "--" + inner + "\nContent-Type: text/html; charset=utf-8\n\n" + html_of(plain);
      t += "--" + inner + "--\n";
    }
    else
    {
      t += "--" + boundary + "\nContent-Type: text/plain; charset=utf-8\n\n" + plain;
    }
    // One or two attachments, each an image or a PDF by a draw of its own.
    size_t const count = 1 + random.below(2);
    for(size_t a = 0; a != count; ++a)
    {
      bool const image = random.chance(40);
      std::string const name = image ? "photo-" + std::to_string(a + 1) + ".png" : std::string(random.pick(words)) + "-" + std::to_string(index) + ".pdf";
      t += "--" + boundary + "\nContent-Type: " + (image ? "image/png" : "application/pdf") + "; name=\"" + name
        + "\"\nContent-Disposition: attachment; filename=\"" + name + "\"\nContent-Transfer-Encoding: base64\n\n"
        + base64_lines(attachment_bytes(random, image, options.small));
    }
    t += "--" + boundary + "--\n";
    break;
  }
  }
  return result;
}

} // namespace ks::test
