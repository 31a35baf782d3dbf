/*
 * Checks how messages and their parts become files: the naming functions alone, from tables of
 * expanded formats, then whole exports by a running controller. The fixture stores messages built
 * from literal text, remembers that text by id and exports into a temporary folder. Its run helper
 * starts an export, pumps the main loop until the completion has been called and returns pairs of
 * id and written path, which the tests compare with the files on disk. Option sets of a test's own
 * have to be in place before the export that names them.
 */
#include "controller_fixture.h"

#include <controller/export_naming.h>

#include <query/query.h>
#include <query/query_manager.h>
#include <controller/options_manager.h>
#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <dirent.h>

#include <atomic>
#include <mutex>

namespace ks::test {
namespace {

using results_t = controller_t::export_results_t;

TEST(export_naming, file_names_from_expanded_formats)
{
  using database::save_message;
  using database::save_print;
  using database::save_print_view_width;
  // The options decide the extension: a save flag replaces the one found, while 0 keeps it, so
  // "photo.png" stays as it is. Characters are swapped as well, ":" for ";" and "/" for ":", which
  // turns "Re: a/b: c" into "Re; a:b; c".
  struct {
    char const* expanded;
    database::save_options_t options;
    char const* name;
  } const cases[] = {
    { "Re: a/b: c", save_message, "Re; a:b; c.eml" },
    // The text after the last "." counts as an extension, a version number too.
    { "Release 1.2", save_message, "Release 1.eml" },
    { "notes.eml", save_message, "notes.eml" },
    { "notes.eml", save_print, "notes.pdf" },
    { "notes", save_print_view_width, "notes.png" },
    { "photo.png", 0, "photo.png" },
    // Names that would be the folder itself or its parent fall back to the id.
    { "", 0, "42.eml" },
    { ".", 0, "42.eml" },
    { "..", save_message, "42.eml" },
    { "..", save_print, "42.pdf" },
    // A slash from a header never separates folders.
    { "../../etc/passwd", 0, "..:..:etc:passwd" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(exporting::file_name(c.expanded, 42, c.options), c.name) << c.expanded;
}

TEST(export_naming, relative_folders_stay_below_the_chosen_folder)
{
  // Empty and "." components vanish, and ".." removes the component before it or, at the top,
  // nothing. In "a/../../b" the first ".." takes away "a", the second finds nothing left, and "b"
  // remains.
  struct {
    char const* expanded;
    char const* folder;
  } const cases[] = {
    { "anna@example.com", "anna@example.com" },
    { "2026/12", "2026/12" },
    { "../../outside", "outside" },
    { "a/../../b", "b" },
    { "/etc/cron.d", "etc/cron.d" },
    { "a//./b/", "a/b" },
    { "./..", "" },
    { "", "" },
    // The store's rules for names from message data: no hidden folders.
    { ".config/x", "_config/x" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(exporting::relative_folder(c.expanded), c.folder) << c.expanded;
}

// Gives each test a started controller and an empty destination folder, with helpers to store
// messages, add option sets, run exports and list what was written.
class export_test_t : public controller_test_t {
protected:
  export_test_t()
  {
    // Options managers are reached through a free function and can outlive a controller, so they
    // are dropped before the start and again at the end; otherwise a test could see the sets of
    // the one before it.
    rules::forget_options_managers();
    // The slash at the end is relied on below, where file names are appended to the destination
    // directly.
    destination = make_temp_dir("ks-export") + "/";
    start();
  }
  ~export_test_t() override
  {
    // The controller stops before its option sets and the destination folder are taken away.
    stop();
    rules::forget_options_managers();
    remove_tree(destination);
  }

  int32_t add(std::string const& text)
  {
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    // Set on the parsed message, not in its text: the source mailbox is known to the store, yet
    // the exported file is still expected to equal the text alone.
    message->set_header("#source", "imap://anna%40example.com@mail.example.com/INBOX");
    int32_t const id = controller->database->add_message(message, database::add_none);
    texts[id] = text;
    return id;
  }
  int32_t add_plain(std::string const& subject, std::string const& from = "anna@example.com")
  {
    return add("From: " + from + "\nSubject: " + subject + "\nMessage-ID: <" + std::to_string(++counter) + "@example.com>\n\nHello.\n");
  }
  int32_t add_with_attachment()
  {
    // A text part and an image part. The image's 12 base64 characters, one of them padding, decode
    // to 8 bytes, the PNG signature that a test later looks for in the written file.
    return add("From: anna@example.com\nSubject: Holiday\nMessage-ID: <holiday@example.com>\nMIME-Version: 1.0\n"
               "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nSee the photo.\n"
               "--b\nContent-Type: image/png; name=photo.png\nContent-Disposition: attachment; filename=photo.png\n"
               "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--b--\n");
  }
  // User option sets in the support folder's "Resources".
  void user_sets(std::string const& family, std::string const& entries)
  {
    // A test may call this twice, so make_dir has to succeed for a folder that exists already. A
    // failed assertion leaves only this helper, not the test.
    ASSERT_TRUE(path::make_dir(support + "Resources"));
    // The family is both the file's name and the key of the list inside: "filenames" gives
    // filenames.plist with { filenames = ( ... ); }. Several entries are passed as one string,
    // separated by commas.
    ASSERT_TRUE(path::set_content(support + "Resources/" + family + ".plist", "{ " + family + " = ( " + entries + " ); }"));
    // The controller is already running, so a manager loaded earlier would not know the new file;
    // the next lookup has to read it afresh.
    rules::forget_options_managers();
  }

  // Runs an export the way the interface does (in the background) and waits
  // for its completion; fails when it is called more than once.
  results_t run(std::function<void(controller_t::export_completion_t)> const& start_export)
  {
    // Shared with the completion, so that a call arriving after the wait has timed out still finds
    // its state alive. The mutex allows for a completion on another thread.
    auto const state = std::make_shared<std::pair<std::mutex, std::vector<results_t>>>();
    start_export([state](results_t const& results) {
      std::lock_guard<std::mutex> const lock(state->first);
      state->second.push_back(results);
    });
    auto const calls = [&] {
      std::lock_guard<std::mutex> const lock(state->first);
      return state->second.size();
    };
    EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return calls() > 0; }, std::chrono::seconds(10)));
    // One more turn of the loop after the first call gives a wrongly repeated completion the
    // chance to show up in the count.
    pump();
    // From here on the lock is held to the end, so calls(), which takes the same non-recursive
    // mutex, must not be used any more.
    std::lock_guard<std::mutex> const lock(state->first);
    EXPECT_EQ(state->second.size(), 1u);
    return state->second.empty() ? results_t() : state->second.front();
  }
  // The three strings are uuids of option sets: which parts to write, the folder format and the
  // file-name format. With an empty content the messages themselves are written.
  results_t export_with(id_set_t const& ids, std::string const& content, std::string const& relative = "",
    std::string const& name = "", database::save_options_t options = database::save_unique | database::save_background)
  {
    return run([&](controller_t::export_completion_t done) {
      controller->export_with_options(ids, options, destination, content, relative, name, std::move(done));
    });
  }
  // Every file below the destination, relative to it, in order.
  std::vector<std::string> files(std::string const& folder = "") const
  {
    std::vector<std::string> found;
    // A folder that can't be opened counts as empty, so a test may ask before anything has been
    // written.
    DIR* dir = ::opendir((destination + folder).c_str());
    if(!dir)
      return found;
    while(dirent const* entry = ::readdir(dir))
    {
      std::string const name = entry->d_name;
      // Following these two entries would make the recursion endless.
      if(name == "." || name == "..")
        continue;
      std::string const relative = folder.empty() ? name : folder + "/" + name;
      if(path::is_directory(destination + relative))
      {
        // The inner call already returns paths relative to the destination, so they are added
        // without a prefix. Empty folders leave no trace in the list.
        for(std::string const& inner : files(relative))
          found.push_back(inner);
      }
      else
        found.push_back(relative);
    }
    ::closedir(dir);
    // readdir promises no order; sorting lets tests compare with a fixed list.
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string destination;
  // The exact text of each stored message by id, for comparing with the exported file.
  std::map<int32_t, std::string> texts;
  int counter = 0;
};

TEST_F(export_test_t, messages_are_written_under_names_and_folders_from_the_chosen_sets)
{
  user_sets("filenames", "{ uuid = N; formatString = '${subject} \\'quoted\\' \\\\ end'; }");
  user_sets("relativePaths", "{ uuid = R; formatString = '${from.address}/${subject}'; }");

  int32_t const colon = add_plain("Re: a/b: c");
  int32_t const climbing = add_plain("../../outside", "bob@example.com");
  results_t const results = export_with({ colon, climbing }, "", "R", "N");

  ASSERT_EQ(results.size(), 2u);
  // A "/" of the subject makes nested folders, and ".." cancels the folder
  // before it but never climbs out. In the file name the slashes became ":"
  // and the text from the last "." counted as the extension; the store gave
  // the leading dots of what was left its "_".
  EXPECT_EQ(files(), (std::vector<std::string>{
    "anna@example.com/Re: a/b: c/Re; a:b; c 'quoted' \\ end.eml",
    "outside/__:..eml" }));
  for(auto const& [id, written] : results)
  {
    EXPECT_TRUE(path::is_below(written, path::normalize(destination))) << written;
    EXPECT_EQ(path::content(written), texts.at(id)) << written;
  }
}

TEST_F(export_test_t, the_completion_hears_every_part_once_also_when_one_is_missing)
{
  int32_t const present = add_plain("Present");
  int32_t const missing = 900000;
  // Has to exist before the export starts, or the warning expected below would go uncaught.
  stderr_capture_t const errors;
  results_t const results = run([&](controller_t::export_completion_t done) {
    // Unlike export_with_options, export_parts takes the folder and name formats themselves, not
    // uuids. Both are empty here, so the file lies directly in the destination, named by its id.
    controller->export_parts({ present, missing }, database::save_message | database::save_background, destination, "", "", std::move(done));
  });
  ASSERT_EQ(results.size(), 2u);
  // Looked up by id, so the test does not depend on the order of the results.
  std::map<int32_t, std::string> const by_id(results.begin(), results.end());
  EXPECT_EQ(by_id.at(present), destination + std::to_string(present) + ".eml");
  EXPECT_TRUE(is_no_header_value(by_id.at(missing)));
  EXPECT_NE(errors.text().find("Warning: Failed to save email/attachment"), std::string::npos);

  // Nothing to write still ends the export, once, with nothing.
  for(std::string const& folder : { std::string(), destination })
  {
    // Two ways to have nothing to do: a message but no folder, then a folder but no messages.
    results_t const none = run([&](controller_t::export_completion_t done) {
      controller->export_parts(folder.empty() ? id_set_t{ present } : id_set_t(), database::save_message, folder, "", "", std::move(done));
    });
    EXPECT_TRUE(none.empty());
  }
}

// An export of a whole mailbox reads its messages a slice per turn of the
// main loop, so the windows go on answering; in the end every message is
// written once and the completion hears of all of them.
TEST_F(export_test_t, a_large_export_is_read_a_slice_per_turn_and_writes_every_message)
{
  id_set_t ids;
  // The number has to exceed what one turn reads, or the check that the first turn left work over
  // would fail.
  for(int i = 0; i < 700; ++i)
    ids.insert(add_plain("Slice " + std::to_string(i)));
  size_t written_at_once = 0;
  results_t const results = run([&](controller_t::export_completion_t done) {
    // Written where they are read, so the files show what one turn did.
    controller->export_with_options(ids, database::save_unique, destination, "", "", "", std::move(done));
    // Taken when the starting call returns and before run pumps the loop, so it counts the first
    // slice alone.
    written_at_once = files().size();
  });
  EXPECT_GT(written_at_once, 0u);
  EXPECT_LT(written_at_once, ids.size()) << "the whole export ran in the turn that started it";
  ASSERT_EQ(results.size(), ids.size());
  EXPECT_EQ(files().size(), ids.size());
  for(auto const& [id, written] : results)
    ASSERT_EQ(path::content(written), texts.at(id)) << written;
}

TEST_F(export_test_t, parts_mode_writes_the_matching_parts_below_the_messages_only)
{
  int32_t const message = add_with_attachment();
  int32_t const other = add_plain("No attachments");
  // The shipped "Attachments" condition and the default file names.
  results_t const attachments = export_with({ message, other }, "3F6A9C21-8B47-4E0D-A1F2-7C5E9B3D2A64");
  ASSERT_EQ(attachments.size(), 1u);
  // A result carries the id of the part that was written, not that of the message it belongs to.
  EXPECT_NE(attachments.front().first, message);
  EXPECT_EQ(files(), std::vector<std::string>{ "photo.png" });
  EXPECT_EQ(path::content(destination + "photo.png"), std::string("\x89PNG\r\n\x1a\n", 8));

  // A file-name format that comes out empty names the part by its id.
  user_sets("filenames", "{ uuid = EMPTY; formatString = '${x-not-there}'; }");
  results_t const by_id = export_with({ message }, "6D2B8E47-1C39-4A5F-B7E0-9F4A2C6D8B13", "", "EMPTY");
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_EQ(path::name(by_id.front().second), std::to_string(by_id.front().first) + ".eml");
}

TEST_F(export_test_t, every_shipped_set_names_fields_the_store_knows)
{
  int32_t const message = add_with_attachment();
  database_t& store = *controller->database;
  query::query_t* const conditions = store.query_manager.query_for_query_string("$EventMsgs");
  stderr_capture_t const errors;
  std::vector<std::string> filters;
  rules::get_options_manager("messagePartConditions").for_each_uuid([&](rules::options_manager_t const& set, std::string const& uuid) {
    filters.push_back(set.get_value(uuid, "filter"));
  });
  // Without this an empty list would let the loop below pass with nothing checked.
  ASSERT_FALSE(filters.empty());
  for(std::string const& filter : filters)
    EXPECT_TRUE(store.query_manager.verify_query_string(filter, conditions)) << filter;

  // Every shipped name and folder format, on the message and on its parts.
  for(char const* family : { "filenames", "relativePaths" })
  {
    rules::get_options_manager(family).for_each_uuid([&](rules::options_manager_t const& set, std::string const& uuid) {
      std::string const& format = set.get_value(uuid, "formatString");
      results_t const written = run([&](controller_t::export_completion_t done) {
        // Counts on parts being numbered right after their message, so that message + 2 is the
        // image. Only the format under test is passed; the other stays empty.
        controller->export_parts(id_set_t{ message, message + 2 }, database::save_unique | database::save_background, destination,
          family == std::string("relativePaths") ? format : "", family == std::string("filenames") ? format : "", std::move(done));
      });
      EXPECT_EQ(written.size(), 2u) << uuid;
      for(auto const& [id, file] : written)
        EXPECT_FALSE(is_no_header_value(file)) << uuid;
    });
  }
  // A field the store does not know need not make an export fail, so the captured messages are
  // searched too.
  EXPECT_EQ(errors.text().find("Unknown field"), std::string::npos) << errors.text();
  EXPECT_EQ(errors.text().find("failed"), std::string::npos) << errors.text();
}

TEST_F(export_test_t, conditions_that_select_nothing_end_the_export_without_writing)
{
  int32_t const message = add_with_attachment();
  // A filter that does not parse and a set without any filter; the loop adds a uuid that no set
  // has. In each case run still insists on one completion call.
  user_sets("messagePartConditions", "{ uuid = BROKEN; filter = 'subject = ((('; }, { uuid = NOFILTER; title = 'x'; }");
  stderr_capture_t const errors;
  for(char const* uuid : { "BROKEN", "NOFILTER", "UNKNOWN-UUID" })
    EXPECT_TRUE(export_with({ message }, uuid).empty()) << uuid;
  EXPECT_TRUE(files().empty());
  EXPECT_NE(errors.text().find("Error: The export condition BROKEN"), std::string::npos);
}

TEST_F(export_test_t, renderings_go_through_the_print_hook_and_fail_without_one)
{
  int32_t const message = add_plain("Printed: report 1.5");
  char const* const pdf = "C2FD13E5-4D65-42E1-A636-080BDB9DFAE2";
  char const* const png = "2C5D57E9-7FD4-4B3F-9A3E-1ED2E820BE80";
  {
    stderr_capture_t const errors;
    results_t const unrendered = export_with({ message }, pdf);
    ASSERT_EQ(unrendered.size(), 1u);
    EXPECT_TRUE(is_no_header_value(unrendered.front().second));
  }

  std::vector<std::pair<database::save_options_t, std::string>> printed;
  // Stands in for the renderer: it notes the request, writes a small file at the target and
  // reports the path both through done and as its return value.
  controller->database->print_to_file_hook = [&](int32_t, database::save_options_t options, std::string const& target,
                                               std::function<void(std::string const&)> done) {
    printed.emplace_back(options, target);
    EXPECT_TRUE(path::set_content(target, std::string("rendered")));
    done(target);
    return target;
  };
  for(char const* uuid : { pdf, png })
    ASSERT_EQ(export_with({ message }, uuid).size(), 1u);
  // Exactly two: the export tried before the hook was set is not made up for later.
  ASSERT_EQ(printed.size(), 2u);
  // The "5" of "1.5" counts as the extension and is replaced, and ":" becomes ";".
  EXPECT_EQ(path::name(printed[0].second), "Printed; report 1.pdf");
  // The options are combined flags, so the one of interest is tested by its bit.
  EXPECT_TRUE(printed[0].first & database::save_print);
  EXPECT_EQ(path::name(printed[1].second), "Printed; report 1.png");
  EXPECT_TRUE(printed[1].first & database::save_print_view_width);
}

} // namespace
} // namespace ks::test
