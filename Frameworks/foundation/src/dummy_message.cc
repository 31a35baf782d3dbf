/*
 * Builds the placeholder messages and writes one to disk for a lost file. Both kinds end in the
 * same body from add_dummy_message_body(), and differ in their header: atomic_dummy_message() uses
 * fixed lines, while body_dummy_message() carries over field names from the lost content. An empty
 * line must stand between header and body, so each builder adds it just before the body.
 */
#include "dummy_message.h"
#include "path.h"
#include "safe_write.h"

#include <foundation/application.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace atomic_saving {

namespace reason {
// Each reason begins and ends with a line break. Placed between the two fixed texts, it becomes a
// paragraph of its own with an empty line on either side.
char const* const vanished_after_saving = "\nKestrion detected this problem immediately after saving a new email.\n";
char const* const move_source_missing = "\nKestrion detected this problem when trying to move a file.\n";
char const* const attributes_of_written_file = "\nKestrion detected this problem when trying to set attributes on a new/updated file.\n";
char const* const attributes_of_file = "\nKestrion detected this problem when trying to set file attributes.\n";
char const* const tags_of_file = "\nKestrion detected this problem when trying to set file tags.\n";
} // namespace reason

namespace {

// The body is sent as format=flowed, where a space before the line break means the paragraph
// continues on the next line. Keep those trailing spaces when editing; a line without one ends its
// paragraph.
char const* const what_happened =
  "## Warning: Email not available on disk\n"
  "\n"
  "### What happened?\n"
  "\n"
  "Kestrion was unable to find the email on disk. This means that you can \n"
  "see the headers of the message above, but you cannot see the real \n"
  "content of the email. The real content is still available on your IMAP \n"
  "server.\n"
  "\n"
  "**NOTE:** Be careful. If you delete this email then you also delete the \n"
  "real email on the server.\n"
  "\n"
  "### Why did this happen?\n"
  "\n"
  "The most likely explanation is that you have anti-virus software \n"
  "installed which has some kind of quarantine feature. Kestrion saved the \n"
  "email to disk, but the file was then immediately or later moved by the anti-virus \n"
  "software to a different location \u2014 presumably because malicious \n"
  "content was detected in the email.\n";

// The folders are named as they are on this machine: the user has to find
// them in the anti-virus settings.
std::string what_now()
{
  // The leading tab makes each folder path a Markdown code block.
  return
    "\n"
    "### Now what?\n"
    "\n"
    "The best solution is to tell the anti-virus software to ignore the \n"
    "following folder:\n"
    "\n"
    "\t" + vez::application_t::support("Messages") + "\n"
    "\n"
    "This should be quite safe, because if you try to view an attachment in \n"
    "such a message then it is first saved to a folder and this folder would \n"
    "still be monitored by the anti-virus software:\n"
    "\n"
    "\t" + vez::application_t::support("Attachments") + "\n"
    "\n"
    "Note that if you do this then you can refetch messages using the \n"
    "\u201CMessage \u25B8 Reset...\u201D menu item.\n"
    "\n"
    "### I don't have antivirus software!\n"
    "\n"
    "In that case the problem might be a Kestrion bug. Please contact support \n"
    "by using the \u201CHelp \u25B8 Send Feedback\u201D menu item.\n";
}

char const* const content_type_line = "Content-Type: text/plain; format=flowed; markup=markdown\n";

// The header name at the start of the line: 1 to 50 printable characters
// other than the colon, followed by a colon. Empty when there is none.
std::string_view header_name_at(std::string_view line)
{
  // Fifty name characters put the colon at index 50 at the latest, hence 51 positions to look at.
  // A longer name finds no colon in time and counts as none.
  size_t const limit = std::min<size_t>(line.size(), 51);
  for(size_t i = 0; i < limit; ++i)
  {
    char const c = line[i];
    if(c == ':')
      return line.substr(0, i);
    // The space that starts a folded continuation line fails this test, so such lines yield no
    // name. Bytes above 0x7F fail it too, whether char is signed or not.
    if(c < '!' || c > '~')
      return { };
  }
  return { };
}

bool is_content_type(std::string_view name)
{
  static std::string_view const wanted = "content-type";
  // Only the first argument is folded to lower case, as the wanted name already is. The size test
  // comes first because std::equal reads as many characters from the second range as the first
  // has.
  return name.size() == wanted.size() && std::equal(name.begin(), name.end(), wanted.begin(),
    [](char a, char b){ return (a >= 'A' && a <= 'Z' ? char(a + 32) : a) == b; });
}

} // namespace

void add_dummy_message_body(std::string& out, std::string const& why)
{
  out += what_happened;
  out += why;
  out += what_now();
}

std::string atomic_dummy_message(std::string const& why)
{
  std::string message =
    "X-Kestrion-Dummy-Message: atomic\n"
    "From: Kestrion Database <no-reply@kestrion.invalid>\n"
    "Subject: Unexpectedly missing file\n";
  message += content_type_line;
  message += "\n";
  add_dummy_message_body(message, why);
  return message;
}

std::string body_dummy_message(char const* first, char const* last, std::string const& why)
{
  std::string message = "X-Kestrion-Dummy-Message: body\n";
  // A null start gives an empty view, and the message then has only the marker and content type as
  // its header.
  std::string_view rest(first, first ? last - first : 0);
  // The header ends at the first empty line, whichever line ending it has.
  while(!rest.empty() && rest[0] != '\n' && rest.substr(0, 2) != "\r\n")
  {
    size_t const eol = rest.find('\n');
    std::string_view const line = rest.substr(0, eol);
    std::string_view const name = header_name_at(line);
    // "Subject: Hi" becomes "Subject:", and a repeated field is repeated here as well. The old
    // content type is left out because the line added after the loop describes the new body.
    if(!name.empty() && !is_content_type(name))
    {
      message.append(name);
      message += ":\n";
    }
    // A last line without a line break leaves nothing to read, which ends the loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  message += content_type_line;
  message += "\n";
  add_dummy_message_body(message, why);
  return message;
}

bool recreate_file(std::string const& path, std::string const& why)
{
  std::string const message = atomic_dummy_message(why);
  path::_safe_set_content(path, message.data(), message.data() + message.size(), true);
  // The answer comes from looking at the path, not from the write, so a file that was already
  // there also counts.
  return path::exists(path);
}

} // namespace atomic_saving
