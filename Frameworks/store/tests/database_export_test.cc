// Writing parts and messages to files: names from message data, folders,
// reuse, no replaced files (also on a memory stick's file system), origin
// marks, background writes and the saved files of stripped attachments.
#include "database_fixture.h"

#include <VezMIME/strip_seal.h>
#include <store/export_names.h>
#include <store/quarantine.h>
#include <store/write_to_disk.h>
#include <test_support/cpu_time.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/path_attributes.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>
#include <platform/main_loop.h>

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Whether link() and renameat2() answer as on a file system of memory
// sticks (FAT, exFAT): no hard links, and some characters refused in names.
std::atomic<bool> memory_stick{ false };

} // namespace
} // namespace ks::test

// The program's every link() and renameat2(): as on a memory stick while the
// flag is up (FAT refuses a name that ends in a space, too), else the
// system's own.
extern "C" int link(char const* from, char const* to) noexcept
{
  if(ks::test::memory_stick)
  {
    errno = EPERM;
    return -1;
  }
  return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

extern "C" int renameat2(int from_folder, char const* from, int to_folder, char const* to, unsigned int flags) noexcept
{
  std::string_view const name = std::string_view(to).substr(std::string_view(to).rfind('/') + 1);
  if(ks::test::memory_stick && (name.find_first_of("\"*:<>?\\|") != std::string_view::npos || name.ends_with(' ')))
  {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, flags));
}

namespace ks::test {
namespace {

// Root 1; 2 the text, 3 the PDF ("%PDF-1.4\n" in base64), 4 the PNG.
class database_export_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    vez::defaults::reset();
    open();
    folder = make_memory_temp_dir("ks-export");
  }
  void TearDown() override
  {
    settle();
    remove_tree(folder);
    vez::defaults::reset();
    database_test_t::TearDown();
  }
  // Runs the column updates the writer queued for the main queue.
  void settle() { vez::dispatch::main_loop::run_ready(); }

  std::string save(int32_t id, std::string const& name, database::save_options_t options, std::string const& in = "")
  {
    std::string const written = store->save_body_part(id, in.empty() ? folder : in, name, options);
    settle();
    return written;
  }
  using database_test_t::save;

  std::set<std::string> files_in(std::string const& where)
  {
    std::set<std::string> names;
    for(auto const& entry : std::filesystem::recursive_directory_iterator(where))
      names.insert(path::relative_to(entry.path().string(), where));
    return names;
  }

  std::string folder;
};

TEST(export_names, message_data_never_names_a_path_outside_the_folder)
{
  struct case_t {
    std::string name;
    std::string safe;
  } const cases[] = {
    { "report.pdf", "report.pdf" },
    { "../../.bashrc", "___.._.bashrc" },
    { "..", "__" },
    { ".hidden", "_hidden" },
    { "a/b", "a_b" },
    { "tab\there\x7f\n.txt", "tab_here__.txt" },
    { "caf\u00E9 \u0080\u009B2J.txt", "caf\u00E9 __2J.txt" }, // C1 controls; U+009B begins a terminal's command
    // A right-to-left override drawn as "invoicehs.pdf"; an isolate; Hebrew and a dash of the same lead byte stay.
    { "invoice\u202Efdp.sh", "invoice_fdp.sh" },
    { "a\u2067b\u2069.txt", "a_b_.txt" },
    { "\u05E9\u05DC\u05D5\u05DD\u2014.pdf", "\u05E9\u05DC\u05D5\u05DD\u2014.pdf" },
    { "", "Untitled" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(database::safe_file_name(c.name), c.safe) << c.name;

  // 300 bytes of two-byte characters: cut before the extension, on a character boundary.
  std::string long_name;
  for(int i = 0; i != 150; ++i)
    long_name += "\xC3\xA9";
  std::string const cut = database::safe_file_name(long_name + ".pdf");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with("\xC3\xA9.pdf"));

  EXPECT_EQ(database::safe_folder_path("/../a//./b/"), "__/a/_/b");
  EXPECT_EQ(database::safe_folder_path("//"), "");
  EXPECT_EQ(database::numbered_path("/x/name.tar.gz", 3), "/x/name 3.tar.gz");
  EXPECT_EQ(database::portable_file_name("Q3: \"a|b\"? <c>*\\.txt"), "Q3_ _a_b__ _c___.txt");
  // A name of the longest length still takes a counter, within the length.
  std::string const numbered = database::numbered_path("/x/" + cut, 12);
  EXPECT_EQ(path::parent(numbered), "/x");
  EXPECT_LE(path::name(numbered).size(), 255u);
  EXPECT_TRUE(path::name(numbered).ends_with("\xC3\xA9 12.pdf")) << numbered;
}

TEST_F(database_export_test, a_name_of_the_longest_length_is_numbered_within_it)
{
  int32_t const id = add(three_part_message);
  // 130 characters of two bytes: a subject or file name in Russian is cut
  // to the longest name the file system holds (254 bytes here).
  std::string name;
  for(int i = 0; i != 130; ++i)
    name += "\xD0\xB6";
  name += ".pdf";
  std::string const first = save(id + 2, name, database::save_unique);
  std::string const second = save(id + 2, name, database::save_unique);
  ASSERT_FALSE(is_no_header_value(first));
  ASSERT_FALSE(is_no_header_value(second)) << "the second file of a long name was not written";
  EXPECT_NE(first, second);
  EXPECT_EQ(path::parent(second), folder);
  EXPECT_LE(path::name(second).size(), 255u);
  EXPECT_TRUE(path::name(second).ends_with("\xD0\xB6 2.pdf")) << second;
  EXPECT_EQ(read_file(first), "%PDF-1.4\n");
  EXPECT_EQ(read_file(second), "%PDF-1.4\n");
}

// Each file of a name already taken looked at every numbered name before
// its own: exporting thousands of messages of one subject (or attachments
// of one name) into a folder took time growing with the square of their
// number (4,000 took half a minute). A series goes on after the last name
// it gave while that file is there, and starts again once the folder was
// emptied.
TEST_F(database_export_test, thousands_of_files_of_one_name_are_numbered_in_proportional_time)
{
  int32_t const id = add(three_part_message);
  auto const save_many = [&](std::string const& name, int count) {
    double const start = thread_seconds();
    std::string last;
    for(int i = 0; i < count; ++i)
    {
      last = save(id + 2, name, database::save_unique);
      EXPECT_FALSE(is_no_header_value(last)) << i;
    }
    return std::pair{ thread_seconds() - start, path::name(last) };
  };
  int const small = 300;
  int const large = 8 * small;
  auto const [small_seconds, small_last] = save_many("few.pdf", small);
  auto const [large_seconds, large_last] = save_many("many.pdf", large);
  EXPECT_EQ(small_last, "few " + std::to_string(small) + ".pdf");
  EXPECT_EQ(large_last, "many " + std::to_string(large) + ".pdf");
  EXPECT_EQ(files_in(folder).size(), size_t(small + large));
  // Eight times the files: about eight times the time, sixty-four when each
  // one goes over those before it.
  EXPECT_LT(large_seconds, 24 * small_seconds) << small_seconds << " s for " << small << ", " << large_seconds << " s for " << large;

  // Emptied, the folder takes the names from the start again; a name freed
  // in the middle of a series is taken again once the series is gone.
  remove_tree(folder);
  ASSERT_TRUE(path::make_dir(folder));
  EXPECT_EQ(path::name(save(id + 2, "many.pdf", database::save_unique)), "many.pdf");
  EXPECT_EQ(path::name(save(id + 2, "many.pdf", database::save_unique)), "many 2.pdf");
  EXPECT_EQ(path::name(save(id + 2, "many.pdf", database::save_unique)), "many 3.pdf");
  ASSERT_EQ(::unlink((folder + "/many 2.pdf").c_str()), 0);
  ASSERT_EQ(::unlink((folder + "/many 3.pdf").c_str()), 0);
  EXPECT_EQ(path::name(save(id + 2, "many.pdf", database::save_unique)), "many 2.pdf");
}

TEST_F(database_export_test, a_memory_stick_gets_its_files_and_keeps_the_users)
{
  int32_t const id = add(three_part_message);
  write_file(folder + "/a.pdf", "mine");
  auto const write_new = [this](char const* name, std::string_view text) {
    return database::write_new_file(folder + "/" + name, text.data(), text.data() + text.size());
  };
  memory_stick = true;
  struct case_t {
    char const* what;
    std::string written;
    std::string name;
    std::string content;
  } const cases[] = {
    // Written from the part's bytes, beside the user's file of that name.
    { "attachment", save(id + 2, no_header_value, database::save_unique), "a 2.pdf", "%PDF-1.4\n" },
    // A clone of the stored message file.
    { "message", save(id, no_header_value, database::save_message | database::save_unique), "", "" },
    // Named as asked when the name is free; never over a file already there.
    { "new file", write_new("n.txt", "one"), "n.txt", "one" },
    { "taken name", write_new("n.txt", "two"), "n 2.txt", "two" },
    // Characters the stick refuses become "_", still beside what is there.
    { "refused characters", save(id + 2, "Q3: \"plan\"?.pdf", database::save_unique), "Q3_ _plan__.pdf", "%PDF-1.4\n" },
    { "refused and taken", write_new("n?.txt", "three"), "n_.txt", "three" },
    { "refused and taken again", write_new("n?.txt", "four"), "n_ 2.txt", "four" },
    // A sender's name that ends in spaces (or dots and spaces) loses them,
    // as the stick's own system would have it.
    { "ending in spaces", save(id + 2, "report.pdf  ", database::save_unique), "report.pdf", "%PDF-1.4\n" },
    { "ending in dots and spaces", write_new("notes. . ", "five"), "notes", "five" },
  };
  memory_stick = false;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(is_no_header_value(c.written));
    EXPECT_EQ(path::parent(c.written), folder);
    if(!c.name.empty())
      EXPECT_EQ(path::name(c.written), c.name);
    if(!c.content.empty())
      EXPECT_EQ(read_file(c.written), c.content);
  }
  EXPECT_THAT(read_file(cases[1].written), testing::StartsWith("From: Anna <anna@example.com>\n"));
  EXPECT_EQ(read_file(folder + "/a.pdf"), "mine");
  // No temporary names left behind.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{ "a.pdf", "a 2.pdf", path::name(cases[1].written), "n.txt", "n 2.txt",
    "Q3_ _plan__.pdf", "n_.txt", "n_ 2.txt", "report.pdf", "notes" }));
}

TEST_F(database_export_test, message_names_follow_the_format_string)
{
  struct case_t {
    std::string subject;
    std::string format;
    std::string file_name;
  } const cases[] = {
    { "a: b/c", "${subject}", "a; b:c.eml" },
    { "x.eml", "${subject}", "x.eml" },
    { "x.EML", "${subject}", "x.EML.eml" },
    { "s", "${x-not-there}", "No subject.eml" },
    { ".profile", "${subject}", "_profile.eml" },
  };
  for(auto const& c : cases)
  {
    vez::defaults::set("KsFilenameFormatString", c.format);
    int32_t const id = add(plain_message(c.subject));
    EXPECT_EQ(store->filename_for_msg_id(id), c.file_name) << c.subject;
  }
  vez::defaults::remove("KsFilenameFormatString");
  int32_t const id = add(plain_message("by-id"));
  EXPECT_EQ(store->name_for_msg_id(id), std::to_string(id));
  EXPECT_EQ(store->name_for_msg_id(9999), "Unknown message?");
}

TEST_F(database_export_test, attachments_of_a_message_come_from_the_columns)
{
  int32_t const mixed = add(three_part_message);
  EXPECT_EQ(store->attachments(mixed), (std::vector<int32_t>{ mixed + 2, mixed + 3 }));
  int32_t const alternative = add("Subject: alt\nContent-Type: multipart/alternative; boundary=b\n\n"
    "--b\nContent-Type: text/plain\n\nx\n--b\nContent-Type: text/html\n\n<p>x</p>\n--b--\n");
  EXPECT_TRUE(store->attachments(alternative).empty());
  int32_t const signed_mixed = add("Subject: s\nContent-Type: multipart/signed; boundary=s\n\n"
    "--s\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nx\n"
    "--m\nContent-Type: application/zip\n\nZIP\n--m--\n"
    "--s\nContent-Type: application/pkcs7-signature\n\nSIG\n--s--\n");
  EXPECT_EQ(store->attachments(signed_mixed), (std::vector<int32_t>{ signed_mixed + 3 }));
}

TEST_F(database_export_test, an_attachment_is_written_decoded_with_its_origin_and_never_over_a_file)
{
  int32_t const id = add(three_part_message);
  int32_t const pdf = id + 2;
  write_file(folder + "/a.pdf", "mine");
  write_file(folder + "/a 2.pdf", "mine too");

  // Without a counter an existing file is the result, untouched.
  EXPECT_EQ(save(pdf, no_header_value, database::add_none), folder + "/a.pdf");
  EXPECT_EQ(read_file(folder + "/a.pdf"), "mine");

  std::string const written = save(pdf, no_header_value, database::save_unique);
  EXPECT_EQ(written, folder + "/a 3.pdf");
  EXPECT_EQ(read_file(written), "%PDF-1.4\n");
  EXPECT_EQ(read_file(folder + "/a 2.pdf"), "mine too");
  EXPECT_EQ(path::get_attr(written, "com.zorvath.Kestrion.quarantine"), "email-attachment");
  EXPECT_EQ(path::get_attr(written, "xdg.origin.url"), "message://%3Cthree@example.com%3E");
  EXPECT_TRUE(database::get_quarantine_state(written));
  EXPECT_FALSE(database::get_quarantine_state(folder + "/a.pdf"));

  // Where it went and what it held.
  EXPECT_EQ(store->get_header_string(pdf, "#save-url"), "file://" + folder + "/a%203.pdf");
  std::string const bytes = "%PDF-1.4\n";
  EXPECT_EQ(store->get_header_string(pdf, "#file-hash"), hash_for_data(bytes.data(), bytes.data() + bytes.size()));

  // No leftovers of the writing (temporary names).
  EXPECT_EQ(files_in(folder), (std::set<std::string>{ "a.pdf", "a 2.pdf", "a 3.pdf" }));
}

TEST_F(database_export_test, a_reused_file_is_taken_while_unchanged_and_an_edited_one_is_kept)
{
  int32_t const id = add(three_part_message);
  int32_t const png = id + 3;
  std::string const first = save(png, no_header_value, database::save_reuse);
  ASSERT_EQ(first, folder + "/b.png");
  struct stat before;
  ASSERT_EQ(::stat(first.c_str(), &before), 0);

  // Another name, but the earlier file still holds the part: it is the answer.
  EXPECT_EQ(save(png, "other.png", database::save_reuse), first);
  EXPECT_FALSE(path::exists(folder + "/other.png"));

  // The user edited the file: a new one is written and the edit stays.
  write_file(first, "edited");
  std::string const second = save(png, no_header_value, database::save_reuse);
  EXPECT_EQ(second, folder + "/b 2.png");
  EXPECT_EQ(read_file(second), "PNG");
  EXPECT_EQ(read_file(first), "edited");
}

TEST_F(database_export_test, hostile_names_stay_in_the_chosen_folder)
{
  int32_t const id = add("Subject: ../../../escape\nMessage-ID: <h@example.com>\nContent-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain\n\nx\n"
    "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"../../evil\"\n\nA\n"
    "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\".bashrc\"\n\nB\n--b--\n");
  std::string const inner = folder + "/inner";
  ASSERT_TRUE(path::make_dir(inner));
  vez::defaults::set("KsFilenameFormatString", std::string("${subject}"));

  std::vector<std::string> const written = {
    save(id + 2, no_header_value, database::add_none, inner),
    save(id + 3, no_header_value, database::add_none, inner),
    save(id + 2, "../../named", database::add_none, inner),
    save(id, no_header_value, database::save_message, inner),
  };
  for(std::string const& file : written)
  {
    EXPECT_TRUE(path::is_below(file, inner)) << file;
    EXPECT_EQ(path::parent(file), inner) << file;
    EXPECT_FALSE(path::name(file).starts_with(".")) << file;
  }
  // The model's own name cleaning comes first ("evil.bin"); the subject's
  // slashes become colons.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{ "inner", "inner/evil.bin", "inner/_bashrc", "inner/___.._named",
    "inner/__:..:..:escape.eml" }));
  EXPECT_EQ(read_file(inner + "/__:..:..:escape.eml").substr(0, 28), "Subject: ../../../escape\nMes");
}

TEST_F(database_export_test, the_downloads_sub_folder_of_header_values_stays_below_downloads)
{
  int32_t const id = add("Subject: ../../../../etc\nFrom: a@example.com\nContent-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain\n\nx\n--b\nContent-Type: application/pdf; name=a.pdf\n\nP\n--b--\n");
  std::string const downloads = folder + "/Downloads";
  vez::defaults::set("KsDownloadsFolder", "file://localhost" + downloads);
  vez::defaults::set("KsDownloadsFolderFormatStringEnabled", true);
  vez::defaults::set("KsDownloadsFolderFormatString", std::string("${subject}/.${from.address}"));

  std::string const written = save(id + 2, no_header_value, database::save_downloads, no_header_value);
  EXPECT_EQ(written, downloads + "/__/__/__/__/etc/_a@example.com/a.pdf");
  EXPECT_TRUE(path::is_below(written, downloads));
  EXPECT_EQ(read_file(written), "P");
}

// A Downloads folder set as a URL of another scheme is no folder here: the
// saves go to the user's Downloads, as with none set. Such a value was taken
// for a relative path, and the parts went into folders named after the URL
// below whatever folder the program was started in.
TEST_F(database_export_test, a_downloads_folder_of_another_scheme_falls_back_to_downloads)
{
  int32_t const id = add(three_part_message);
  vez::defaults::set("KsDownloadsFolderFormatStringEnabled", false);
  for(char const* value : { "https://example.com/files", "smb://server/share", "ftp:files", "x-other:/tmp" })
  {
    SCOPED_TRACE(value);
    vez::defaults::set("KsDownloadsFolder", std::string(value));
    std::string const written = save(id + 2, no_header_value, database::save_downloads | database::save_unique,
      no_header_value);
    EXPECT_TRUE(path::is_below(written, path::normalize(path::downloads()))) << written;
  }
  std::string const chosen = folder + "/Chosen";
  vez::defaults::set("KsDownloadsFolder", "file://" + chosen);
  EXPECT_EQ(path::parent(save(id + 2, no_header_value, database::save_downloads, no_header_value)), chosen);
}

TEST_F(database_export_test, temporary_export_folders_are_private_and_never_remembered)
{
  int32_t const id = add(three_part_message);
  std::string const written = save(id + 2, no_header_value, database::save_command_files, no_header_value);
  ASSERT_FALSE(is_no_header_value(written));
  std::string const base = path::normalize(path::temp());
  EXPECT_TRUE(path::is_below(written, base)) << written;
  for(std::string at = path::parent(written); path::is_below(at, base); at = path::parent(at))
  {
    struct stat st;
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << at;
  }
  EXPECT_TRUE(is_no_header_value(store->get_header_string(id + 2, "#save-url")));

  // A pasteboard file lives while it is held.
  std::string const held = save(id + 3, no_header_value, database::save_pasteboard, no_header_value);
  database_t::retain_saved_body_part(held);
  database_t::release_saved_body_part(held);
  EXPECT_FALSE(path::exists(held));
  write_file(held, "someone else's");
  database_t::release_saved_body_part(held);
  EXPECT_TRUE(path::exists(held));
}

// The files of copies and commands wait in the per-user temporary folder,
// which outlives the process: a run that ended before its save left files
// there under ids this run gives out again, to other messages. Such a file
// is taken for a new copy only while it holds what would be written.
TEST_F(database_export_test, a_temporary_file_left_under_a_given_out_id_is_not_taken_for_another_message)
{
  int32_t const id = add(three_part_message);
  std::string const base = path::join(path::normalize(path::temp()), "");
  struct case_t {
    char const* what;
    int32_t part;
    database::save_options_t options;
    char const* kind;
    std::string name;
    std::string content;
  };
  std::vector<case_t> const cases = {
    { "message on the clipboard", id, database::save_message | database::save_pasteboard, "com.zorvath.Kestrion.pasteboard",
      store->filename_for_msg_id(id), three_part_message },
    { "part for a command", id + 2, database::save_command_files, "com.zorvath.Kestrion.command.files", "a.pdf", "%PDF-1.4\n" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string const left = path::join({ base, c.kind, std::to_string(id), std::to_string(c.part), c.name });
    ASSERT_TRUE(path::make_dir_synced(path::parent(left)));
    write_file(left, "the message a crash took back");

    // Nobody holds what the earlier run left: it makes room.
    EXPECT_EQ(save(c.part, no_header_value, c.options, no_header_value), left);
    EXPECT_EQ(read_file(left), c.content);
    // A file that holds what would be written is taken again.
    EXPECT_EQ(save(c.part, no_header_value, c.options, no_header_value), left);

    // A held file of other content is its holder's: the copy goes beside it.
    write_file(left, "held by an earlier copy");
    database_t::retain_saved_body_part(left);
    std::string const beside = save(c.part, no_header_value, c.options, no_header_value);
    EXPECT_EQ(path::parent(beside), path::parent(left));
    EXPECT_NE(beside, left);
    EXPECT_EQ(read_file(beside), c.content);
    EXPECT_EQ(read_file(left), "held by an earlier copy");
    database_t::release_saved_body_part(left);
    EXPECT_FALSE(path::exists(left));
  }
}

// A run that ends before its save (a crash) gave out ids that the next run
// gives out again: an attachment it opened, cached under such an id, is
// never opened in place of the attachment of the message that has the id
// now.
TEST_F(database_export_test, an_attachment_cached_under_an_id_a_crash_took_back_is_not_opened_for_the_next_message)
{
  // The cache is named after the store's identity, kept from an earlier save.
  store->database_uuid();
  add(plain_message("kept"));
  save();
  int32_t const lost = add(three_part_message);
  std::string const cached = save(lost + 2, no_header_value, database::save_in_place, no_header_value);
  EXPECT_EQ(read_file(cached), "%PDF-1.4\n");
  // The process ends without the save that held the message.
  collector.reset();
  store.reset();

  open();
  std::string other = three_part_message;
  other.replace(other.find("JVBERi0xLjQK"), 12, "JVBERi0yLjAgb3RoZXIK");
  int32_t const id = add(other);
  ASSERT_EQ(id, lost);
  std::string const opened = save(id + 2, no_header_value, database::save_in_place, no_header_value);
  EXPECT_EQ(read_file(opened), "%PDF-2.0 other\n");
}

TEST_F(database_export_test, in_place_files_are_read_only_and_written_once)
{
  int32_t const id = add(three_part_message);
  std::string const cached = save(id + 2, no_header_value, database::save_in_place, no_header_value);
  EXPECT_EQ(cached, path::join(store->get_new_attachment_path(id + 2, id), "a.pdf"));
  struct stat st;
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(save(id + 2, no_header_value, database::save_in_place, no_header_value), cached);

  // A copy of the cached file is the user's to change.
  std::string const copy = save(id + 2, no_header_value, database::add_none);
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(copy), "%PDF-1.4\n");
  EXPECT_EQ(path::get_attr(copy, "xdg.origin.url"), "message://%3Cthree@example.com%3E");
  EXPECT_EQ(store->get_header_string(id + 2, "#save-url"), url::from_path(copy));

  // A whole message outside the cache is its stored file's copy.
  std::string const message = save(id, "whole.eml", database::save_message);
  EXPECT_EQ(read_file(message), three_part_message);
}

TEST_F(database_export_test, a_folder_for_a_place_the_store_chooses_is_a_programming_error)
{
  int32_t const id = add(three_part_message);
  EXPECT_DEATH(store->save_body_part(id, folder, no_header_value, database::save_downloads), HasSubstr("Fatal: A folder was given"));
}

TEST_F(database_export_test, background_writes_need_no_tree_once_started)
{
  int32_t const id = add(three_part_message);
  save();
  std::vector<std::string> result;
  bool done = false;
  store->new_save_body_parts(id_set_t{ id + 2, id + 3, 9999 }, folder, database::save_background | database::save_unique,
    [&](std::vector<std::string> const& paths) {
      vez::dispatch::main_queue().async([&, paths] {
        result = paths;
        done = true;
      });
    });
  // The trees go at once; the writer only has the bytes handed to it.
  store->expunge_body_part_for_msg(id);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return done; }, 20s));
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], folder + "/a.pdf");
  EXPECT_EQ(result[1], folder + "/b.png");
  EXPECT_TRUE(is_no_header_value(result[2]));
  EXPECT_EQ(read_file(folder + "/a.pdf"), "%PDF-1.4\n");
  settle();
  EXPECT_EQ(store->get_header_string(id + 3, "#save-url"), "file://" + folder + "/b.png");
}

TEST_F(database_export_test, a_background_write_finishing_after_the_store_closed_changes_nothing)
{
  int32_t const id = add(three_part_message);
  save();
  std::atomic<bool> written = false;
  store->new_save_body_parts(id_set_t{ id + 2 }, folder, database::save_background | database::save_unique,
    [&](std::vector<std::string> const&) { written = true; });
  // The writer is done and its column update waits on the main queue when
  // the store goes, as when a window closes it during an export.
  for(int i = 0; i != 2000 && !written; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(written);
  close();
  settle();
  EXPECT_EQ(read_file(folder + "/a.pdf"), "%PDF-1.4\n");
  open();
}

TEST_F(database_export_test, the_print_hook_writes_the_message_later)
{
  int32_t const id = add(plain_message("printed"));
  std::function<void(std::string const&)> finish;
  std::string hook_target;
  store->print_to_file_hook = [&](int32_t part, database::save_options_t, std::string const& target,
                                 std::function<void(std::string const&)> done) {
    EXPECT_EQ(part, id);
    hook_target = target;
    finish = done;
    return target;
  };
  std::string result = "not yet";
  store->new_save_body_part(nullptr, id, folder, "doc.pdf", database::save_print | database::save_unique,
    [&](std::string const& written) { result = written; });
  settle();
  ASSERT_TRUE(finish);
  EXPECT_EQ(hook_target, folder + "/doc.pdf");
  EXPECT_EQ(result, "not yet");
  write_file(hook_target, "%PDF");
  finish(hook_target);
  EXPECT_EQ(result, hook_target);

  // Without a hook nothing is written.
  store->print_to_file_hook = nullptr;
  store->new_save_body_part(nullptr, id, folder, "none.pdf", database::save_print, [&](std::string const& written) { result = written; });
  settle();
  EXPECT_TRUE(is_no_header_value(result));
}

std::string const stripped_message_template =
  "Subject: stripped\nMessage-ID: <s@example.com>\nContent-Type: multipart/mixed; boundary=b\n\n"
  "--b\nContent-Type: text/plain\n\nx\n"
  "--b\nContent-Type: text/plain\nremoved-attachment-date: Mon, 1 Jan 2024 00:00:00 +0000\n"
  "saved-file-url: file://FILE\nsaved-file-hash: HASH\n\n[ The attachment was removed ]\n--b--\n";

TEST_F(database_export_test, the_saved_file_of_a_stripped_part_is_used_only_when_the_store_stripped_it)
{
  // A secret of the user's that a sender can guess the path of.
  std::string const secret = folder + "/secret.txt";
  std::string const secret_content = "private key";
  write_file(secret, secret_content);
  database::set_quarantine_properties(secret, no_header_value);
  std::string text = stripped_message_template;
  text.replace(text.find("FILE"), 4, secret);
  text.replace(text.find("HASH"), 4, hash_for_saved_file(secret_content));
  int32_t const received = add(text);

  std::string const out = folder + "/out";
  ASSERT_TRUE(path::make_dir(out));
  EXPECT_TRUE(is_no_header_value(save(received + 2, "copy.txt", database::add_none, out)));
  EXPECT_FALSE(path::exists(out + "/copy.txt"));

  // Stripped by the store itself: the export is the saved file's content.
  int32_t const id = add(three_part_message);
  std::string const saved = save(id + 2, no_header_value, database::add_none, out);
  ASSERT_EQ(saved, out + "/a.pdf");
  ASSERT_TRUE(store->strip_attachment(id + 2, url::from_path(saved)));
  EXPECT_TRUE(is_stripped_by_store(*store->body_part_for_body_part_id(id + 2, false, nullptr)));
  std::string const again = save(id + 2, "again.pdf", database::add_none, out);
  EXPECT_EQ(again, out + "/again.pdf");
  EXPECT_EQ(read_file(again), "%PDF-1.4\n");

  // The origin check: a mark that is gone, or cannot be read, is no mark.
  EXPECT_TRUE(database::get_quarantine_state(saved));
  ASSERT_EQ(::removexattr(saved.c_str(), "user.com.zorvath.Kestrion.quarantine"), 0);
  EXPECT_FALSE(database::get_quarantine_state(saved));
  stderr_capture_t capture;
  EXPECT_FALSE(database::get_quarantine_state(out + "/missing"));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Failed to get quarantine properties"));
}

// A message whose file is gone is shown as the store's placeholder; an
// export wrote that explanation under the message's name and said it had
// written the message. Nothing is written, and the export hears of it.
TEST_F(database_export_test, a_message_whose_file_is_missing_is_not_exported_as_its_placeholder)
{
  vez::defaults::set("KsFilenameFormatString", std::string("${subject}"));
  int32_t const kept = add(plain_message("kept"));
  int32_t const lost = add(plain_message("lost"));
  reopen();
  ASSERT_EQ(::unlink(file_of(lost).c_str()), 0);

  std::string errors;
  {
    stderr_capture_t const capture;
    EXPECT_TRUE(is_no_header_value(save(lost, no_header_value, database::save_message | database::save_unique)));
    errors = capture.text();
  }
  EXPECT_THAT(errors, HasSubstr("Warning: Message " + std::to_string(lost) + " has no text to write"));
  std::string const written = save(kept, no_header_value, database::save_message | database::save_unique);
  EXPECT_EQ(read_file(written), raw_text(kept));
  EXPECT_EQ(files_in(folder), (std::set<std::string>{ "kept.eml" }));
  EXPECT_FALSE(has_header_value(store->get_header_string(lost, "#save-url")));
}

// The placeholder header is text a sender can write: a message that the
// store recorded as carrying the sender's header is exported like any
// other, while the store's own placeholder (the header alone) is not.
TEST_F(database_export_test, a_placeholder_header_from_the_sender_does_not_stop_the_export)
{
  vez::defaults::set("KsFilenameFormatString", std::string("${subject}"));
  std::shared_ptr<body_part_t> const sent = make_message("X-Kestrion-Dummy-Message: full\n" + plain_message("sent"), inbox);
  sent->set_header("#sender-dummy-marker", "yes");
  int32_t const from_sender = store->add_message(sent, database::add_none);
  int32_t const own = add("X-Kestrion-Dummy-Message: missing\n" + plain_message("own"));

  std::string const written = save(from_sender, no_header_value, database::save_message | database::save_unique);
  ASSERT_TRUE(has_header_value(written));
  EXPECT_EQ(read_file(written), "X-Kestrion-Dummy-Message: full\n" + plain_message("sent"));
  stderr_capture_t const capture;
  EXPECT_TRUE(is_no_header_value(save(own, no_header_value, database::save_message | database::save_unique)));
  EXPECT_THAT(capture.text(), HasSubstr("has no text to write"));
  EXPECT_EQ(files_in(folder), (std::set<std::string>{ "sent.eml" }));
}

} // namespace
} // namespace ks::test

