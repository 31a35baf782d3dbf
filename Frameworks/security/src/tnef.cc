/*
 * Runs an outside unpacker twice over the same bytes: one run prints a listing, the next writes
 * the files into a fresh temporary folder. The listing decides which files are looked for and what
 * they are called; names that lead out of the folder are dropped before anything is opened. What
 * can be read within a shared byte budget becomes attachments of a generated message, which is
 * serialised and added below the part. A log travels through these steps and ends in the details
 * entry, which also stops a second expansion.
 */
#include "tnef.h"

#include "gpg_run.h"

#include <VezMIME/body_part.h>
#include <VezMIME/charset.h>

#include <bundles/command_runner.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <foundation/utf8_strict.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace security {

namespace {

// The two names are kept apart because the shown one is cleaned up, while the other must stay as
// listed to open the file.
struct listed_file_t {
  std::string name; // as the user is to see it
  std::string file; // in the working folder
};

// A name the listing gives for a file in the working folder: one plain
// component, nothing that could lead out of the folder.
bool is_plain_file_name(std::string const& name)
{
  // The test for ".." is a substring test, so "a..b" is refused too. A lone "." passes, but it
  // opens the folder itself, which read_plain_file turns down as not a regular file.
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
    name.find('\0') == std::string::npos;
}

// The name an attachment is shown and saved under: its last path component,
// control characters dropped; the file's name when nothing usable is left.
std::string attachment_name(std::string const& listed, std::string const& file)
{
  std::string name;
  // Both separators count, so "C:\docs\a.txt" and "docs/a.txt" both give "a.txt"; without a
  // separator the whole name is taken.
  for(char const c : listed.substr(listed.find_last_of("/\\") == std::string::npos ? 0 : listed.find_last_of("/\\") + 1))
  {
    // The cast matters: where char is signed, bytes of 0x80 and above are negative, would compare
    // below 0x20, and the UTF-8 letters of a name would be lost.
    if(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
      name += c;
  }
  // A listed name such as "docs/" leaves nothing after the separator, so the file's own name is
  // shown instead.
  if(name.empty() || name == "." || name == "..")
    name = file;
  return name;
}

// A regular file of the folder, never through a link, of at most `room`
// bytes; `too_large` tells a larger one from one that cannot be read.
std::optional<std::string> read_plain_file(std::string const& folder, std::string const& name, std::size_t room,
  bool& too_large)
{
  too_large = false;
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting when
  // the name is a FIFO. The kind of file is then checked on the open descriptor, so what is
  // checked is what is read.
  int const fd = ::open(path::join(folder, name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if(fd == -1)
    return std::nullopt;
  struct stat info;
  std::optional<std::string> content;
  if(::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
  {
    content.emplace();
    char buffer[65536];
    ssize_t got = 0;
    // An interrupted read is tried again; the loop ends at end of file, on another read error, or
    // once the budget is passed.
    while(!too_large && ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got == -1 && errno == EINTR)))
    {
      if(got <= 0)
        continue;
      // The subtraction cannot wrap, since the content never grows past `room`. With room for
      // 70000 bytes and a file of 100000, the first 65536 fit and leave 4464; the next read brings
      // more, so the file is too large. A file of exactly `room` bytes is accepted.
      if(static_cast<std::size_t>(got) > room - content->size())
        too_large = true;
      else
        content->append(buffer, static_cast<std::size_t>(got));
    }
    // After a clean end `got` is 0. A read error part way drops what was read, so a shortened file
    // is not returned as a whole one.
    if(got == -1 || too_large)
      content.reset();
  }
  ::close(fd);
  return content;
}

// A new private folder for one expansion; the marker when none can be made.
std::string make_working_folder()
{
  std::string const base = path::temp();
  if(is_no_header_value(base))
    return no_header_value;
  // mkdtemp writes the chosen letters over the X's in place, so `pattern` must be writable and
  // afterwards holds the folder's real path.
  std::string pattern = path::join(base, std::string(program_invocation_short_name) + "_tnef.XXXXXX");
  if(!::mkdtemp(pattern.data()))
  {
    std::perror(("Error: mkdtemp(\"" + pattern + "\")").c_str());
    return no_header_value;
  }
  return pattern;
}

// Turns listing lines into file records, in listing order. Lines that cannot be used are noted in
// the log and left out, without stopping the rest.
std::vector<listed_file_t> read_listing(std::string listing, std::vector<std::string>& log)
{
  // The listing is judged as a whole, so one malformed byte sequence sends all its lines through
  // the conversion.
  if(!utf8::is_well_formed(listing))
  {
    std::string converted;
    convert_to_utf8(listing.begin(), listing.end(), std::back_inserter(converted), "", [] { return std::string("windows-1252"); });
    listing = std::move(converted);
  }
  std::vector<listed_file_t> files;
  for(std::string const& line : text::split(listing, "\n"))
  {
    if(line.empty())
      continue;
    log.push_back("Analyzing line: " + line);
    // "a.doc<TAB>|<TAB>b.doc" splits at the bar, and trimming the tabs leaves "a.doc" to show and
    // "b.doc" to open. Fields after the second are ignored.
    std::vector<std::string> fields = text::split(line, "|");
    for(std::string& field : fields)
      field = text::trim(field, "\t");
    if(fields.size() < 2 || fields[0].empty() || fields[1].empty())
      log.push_back("Warning: Skipped line (" + line + ")");
    else if(!is_plain_file_name(fields[1]))
      log.push_back("Warning: Refused file name (" + fields[1] + ")");
    else
      files.push_back({ attachment_name(fields[0], fields[1]), fields[1] });
  }
  return files;
}

// Error output of a run that succeeded is not logged here, though the caller still counts it
// towards the entry's priority.
void log_error(bool succeeded, std::string const& error_output, std::vector<std::string>& log)
{
  if(!succeeded && !error_output.empty())
    log.push_back("Error: " + text::trim(error_output, "\n"));
}

} // namespace

bool deflate_tnef(body_part_t& part, std::size_t max_unpacked)
{
  // The entry is written at the end whatever the outcome, so a failed expansion is not tried again
  // either.
  if(part.has_details(details::tnef))
    return false;

  // Both runs get the same prefix, so that saved bodies appear in the listing as well as in the
  // folder.
  std::vector<std::string> prefix;
  if(vez::defaults::get_bool("KsTNEFSaveBodies"))
    prefix = { "--save-body", "--body-pref=ALL" };
  process::environment_t const environment = environment_variables();
  std::string const program = environment.at("KS_TNEF");
  std::vector<std::string> list_arguments = prefix;
  list_arguments.insert(list_arguments.end(), { "--unix-paths", "--list" });

  std::vector<std::string> log = { "Command location: " + program, "List arguments: " + text::join(list_arguments, " ") };
  part.decode_body();
  // When decoding leaves no decoded body, the raw body is used. The copy feeds both runs.
  std::string const data = part.decoded_body.empty() ? std::string(part.body_begin, part.body_end)
                                                      : std::string(part.decoded_body.begin(), part.decoded_body.end());

  std::vector<std::string> argv = { program };
  argv.insert(argv.end(), list_arguments.begin(), list_arguments.end());
  std::string listing, error_output;
  bool listed = false;
  // Without a program to run, the message stands in for its error output. The listing stays empty,
  // the unpacking is skipped, and the reason still reaches the entry's log.
  if(!path::is_absolute(program) || !path::is_executable(program))
    error_output = "No program to run at \"" + program + "\"";
  else
    listed = command::run_synchronously(
      argv, environment, data, listing, error_output, command::max_program_output_size, tnef_time_limit);
  bool wrote_errors = !error_output.empty();
  log_error(listed, error_output, log);

  std::shared_ptr<body_part_t> message;
  // A listing with text in it is enough to go on, even if the listing run reported failure.
  if(!listing.empty())
  {
    std::vector<listed_file_t> const files = read_listing(listing, log);
    std::string const folder = make_working_folder();
    if(has_header_value(folder))
    {
      std::vector<std::string> expand_arguments = prefix;
      expand_arguments.insert(expand_arguments.end(), { "--unix-paths", "--overwrite", "--directory", folder });
      log.push_back("Expand arguments: " + text::join(expand_arguments, " "));
      argv = { program };
      argv.insert(argv.end(), expand_arguments.begin(), expand_arguments.end());
      std::string ignored;
      bool const expanded = command::run_synchronously(
        argv, environment, data, ignored, error_output, command::max_program_output_size, tnef_time_limit);
      wrote_errors = wrote_errors || !error_output.empty();
      log_error(expanded, error_output, log);

      // The listing read the whole stream, so an unpacking that failed
      // could not write a file (a full disk), and the file it failed on is
      // cut short: attached, it would look whole and be saved as whole.
      // Which files are whole nobody can tell; the winmail.dat stays the
      // message's attachment, so nothing of it is lost.
      if(listed && !expanded && !files.empty())
      {
        std::string const error = "Error: Unpacking failed after the listing succeeded; no file of it is attached, since "
                                  "one may be cut short";
        std::fprintf(stderr, "%s\n", error.c_str());
        log.push_back(error);
        wrote_errors = true;
      }
      else if(!files.empty())
      {
        byte_vector_t note;
        std::string const text = "[Note: Attachments have been dynamically inserted by Kestrion.]";
        note.assign(text.begin(), text.end());
        message = create_body_part(note, false);
        // One run of attachments: its multipart is updated once for them all.
        auto file = files.begin();
        // The budget is shared by the files in listing order. With 256 MiB and files of 200, 100
        // and 50 MiB, the first leaves 56, the second is left out, and the third still fits.
        std::size_t room = max_unpacked;
        message->append_attachments(
          [&](body_part_t::new_attachment_t& attachment) {
            // `file` lives outside the callback, so a call resumes where the previous one stopped.
            // Files that are skipped are passed over within the same call; returning false ends
            // the run of attachments.
            for(; file != files.end(); ++file)
            {
              bool too_large = false;
              std::optional<std::string> const content = read_plain_file(folder, file->file, room, too_large);
              if(too_large)
              {
                // The shift by 20 turns bytes into whole MiB: 268435456 becomes 256.
                std::string const warning = "Warning: Left out '" + file->file + "': the unpacked files would hold more than " +
                  std::to_string(max_unpacked >> 20) + " MiB";
                std::fprintf(stderr, "%s\n", warning.c_str());
                log.push_back(warning);
                continue;
              }
              if(!content)
              {
                log.push_back("No content found for filename: '" + file->file + "'");
                continue;
              }
              room -= content->size();
              attachment.name = file->name;
              attachment.type = "application";
              attachment.subtype = "octet-stream";
              cleanup_attachment_name(attachment.name, attachment.type, attachment.subtype, content->data(),
                content->data() + content->size());
              attachment.bytes.assign(content->begin(), content->end());
              // These pointers refer into `bytes`, so they are set after the assignment; resizing
              // `bytes` later would leave them dangling.
              attachment.first = attachment.bytes.data();
              attachment.last = attachment.first + attachment.bytes.size();
              // The return skips the loop's own increment; without this step the next call would
              // attach the same file again.
              ++file;
              return true;
            }
            return false;
          },
          [](body_part_t&) { });
      }
      // The contents have been copied into the attachments by now, so the folder is no longer
      // needed.
      path::remove(folder);
    }
  }

  // There may be no message, or one holding just the note when no file could be read; in both
  // cases nothing is added below the part.
  std::size_t const attachments = message ? message->number_of_attachments() : 0;
  if(attachments > 0)
  {
    byte_vector_t text;
    message->generate_rfc822(0, text);
    if(!text.empty())
    {
      log.push_back("MIME output size: " + std::to_string(text.size()));
      part.add_body_part(text);
      log.push_back(std::to_string(attachments) + " body parts added");
    }
  }

  details::entry_t const entry = {
    { "description", "TNEF attachment detected and analyzed" },
    { "0:Risk analysis", "Note that TNEF is a proprietary and non-standard format. The sender should be notified about "
                         "this and encouraged to take steps to avoid sending such attachments in the future. Many/most "
                         "email clients will not be able to handle them." },
    { "1:result", attachments > 0 ? "Extracted " + std::to_string(attachments) + " attachment(s)" : "No attachments extracted" },
    { "MIME type", part.mime_type() },
    { "filename", part.get_filename(false) },
    { "log", text::join(log, "\n") },
    { "#priority", wrote_errors ? "low" : "info" },
  };
  part.set_details(details::tnef, { entry });
  if(vez::defaults::get_bool("KsDebugTNEF"))
    std::fprintf(stderr, "TNEF (%zu bytes)\n%s\n", data.size(), entry.at("log").c_str());
  return attachments > 0;
}

} // namespace security
