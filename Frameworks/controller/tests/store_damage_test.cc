// A store damaged by hand, one file at a time: every kind of store file,
// cut short, filled with zeros, overwritten with random bytes or deleted.
// The core (tools/ks-core, one process per start) must start, name the
// damaged file in one line, and end with every message, repaired in place
// or rebuilt from the message files; asking for a rebuild must work on each
// damaged state too.
#include "test_accounts.h"

#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/exec_strings.h>
#include <test_support/temp_home.h>
#include <test_support/test_data.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

constexpr int message_count = 24;

struct run_t {
  int status = -1; // the exit status; -1 when it did not exit
  std::string out;
  std::string err;
};

// The user a start runs as when the test runs as root, for whom a file
// root owns is as out of reach as another user's file is for anyone else.
constexpr uid_t other_user = 65534;

// Whether other_user may start the core: a build under a folder only its
// owner enters (a clone in a fresh temporary folder, or in /root) keeps it
// out, and the start fails before it looks at the store.
bool other_user_may_start(std::string const& tool)
{
  pid_t const pid = ::fork();
  if(pid == 0)
  {
    if(::setgroups(0, nullptr) != 0 || ::setresgid(other_user, other_user, other_user) != 0
      || ::setresuid(other_user, other_user, other_user) != 0)
      ::_exit(2);
    ::_exit(::access(tool.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One start of the core, its output and errors read from files; killed
// after 90 seconds. `as_other_user`: run as other_user when the test runs as
// root.
run_t run_core_on(std::string const& folder, std::vector<std::string> arguments, bool as_other_user = false)
{
  std::string const tool = build_path("tools/ks-core");
  arguments.insert(arguments.begin(), { tool, "--support", folder });
  // Beside the support folder, which may not exist yet.
  std::string const beside = folder.substr(0, folder.find_last_of('/', folder.size() - 2) + 1);
  std::string const out = beside + "core.out";
  std::string const err = beside + "core.err";
  exec_strings_t const argv(std::move(arguments));
  pid_t const pid = ::fork();
  if(pid == 0)
  {
    int const o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int const e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if(as_other_user && ::geteuid() == 0
      && (::setgroups(0, nullptr) != 0 || ::setresgid(other_user, other_user, other_user) != 0
        || ::setresuid(other_user, other_user, other_user) != 0))
      ::_exit(126);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  run_t result;
  int status = 0;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while(::waitpid(pid, &status, WNOHANG) == 0)
  {
    if(std::chrono::steady_clock::now() > deadline)
    {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = path::content(out);
  result.err = path::content(err);
  return result;
}

// An mbox of plain messages, every fourth with an attachment (so that the
// store holds subparts too).
std::string mbox()
{
  std::string box;
  for(int i = 0; i < message_count; ++i)
  {
    box += "From sender@example.com Mon Jan  1 00:00:00 2024\nFrom: sender@example.com\nSubject: message " + std::to_string(i)
      + "\nMessage-ID: <m" + std::to_string(i) + "@example.com>\n";
    if(i % 4 == 0)
      box += "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nBody " + std::to_string(i)
        + "\n--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=a.bin\n\nAAAA\n--b--\n\n";
    else
      box += "\nBody " + std::to_string(i) + "\n\n";
  }
  return box;
}

std::vector<std::string> text_lines(std::string const& text)
{
  std::vector<std::string> lines;
  for(size_t start = 0; start < text.size();)
  {
    size_t const end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

enum class damage_t { truncated, zero_filled, random_bytes, missing };

char const* name_of(damage_t damage)
{
  switch(damage)
  {
    case damage_t::truncated:    return "truncated";
    case damage_t::zero_filled:  return "zero-filled";
    case damage_t::random_bytes: return "random bytes";
    case damage_t::missing:      return "missing";
  }
  return "";
}

void damage_file(std::string const& file, damage_t damage)
{
  std::string const content = path::content(file);
  ASSERT_FALSE(content.empty()) << file;
  std::string changed;
  switch(damage)
  {
    case damage_t::truncated:
      changed = content.substr(0, content.size() / 2);
      break;
    case damage_t::zero_filled:
      changed.assign(content.size(), '\0');
      break;
    case damage_t::random_bytes:
    {
      std::mt19937 random(7);
      for(size_t i = 0; i < content.size(); ++i)
        changed.push_back(char(random() & 0xFF));
      break;
    }
    case damage_t::missing:
      ASSERT_EQ(::unlink(file.c_str()), 0) << file;
      return;
  }
  ASSERT_TRUE(path::set_content(file, changed)) << file;
}

// The lines of `list` without the flags (the third field).
std::string without_flags(std::string const& listing)
{
  std::string result;
  for(std::string const& line : text_lines(listing))
    result += line.substr(0, line.rfind('\t')) + "\n";
  return result;
}

// The sound store every case starts from copies of, made once per suite.
class store_damage_base_t : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    home = new temp_home_t;
    root = make_memory_temp_dir("ks-damage") + "/";
    pristine = root + "pristine/";
    std::string const box = root + "box.mbox";
    ASSERT_TRUE(path::set_content(box, mbox()));
    // The account of the mailbox, and its state, as after a sync: an import
    // goes only into a mailbox of an account.
    plist::dictionary_t const account{ { "serverURL", "imap://anna%40example.com@mail.example.com" } };
    ASSERT_TRUE(plist::save(pristine + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml));
    ASSERT_TRUE(plist::save(pristine + "Messages/IMAP/anna%2540example.com@mail.example.com/State.plist",
      plist::dictionary_t{ { "mailboxes", plist::dictionary_t{ { "INBOX", plist::dictionary_t() } } } }, plist::plist_format_xml));
    run_t const imported = run_core_on(pristine, { "import", inbox, box });
    ASSERT_NE(imported.out.find("messages: " + std::to_string(message_count) + "\n"), std::string::npos) << imported.err;
    // Flags the user set, which only the store keeps.
    ASSERT_EQ(run_core_on(pristine, { "flag", "set", "\\Flagged", "--query", "subject = 'message 3'" }).out, "flagged 1\n");
    ASSERT_EQ(run_core_on(pristine, { "flag", "set", "$Work", "--query", "subject = 'message 8'" }).out, "flagged 1\n");
    run_t const listed = run_core_on(pristine, { "list" });
    ASSERT_EQ(listed.status, 0) << listed.err;
    listing = listed.out;
    ASSERT_EQ(text_lines(listing).size(), size_t(message_count));
    ASSERT_NE(listing.find("\\Flagged"), std::string::npos) << listing;
  }
  static void TearDownTestSuite()
  {
    remove_tree(root);
    delete home;
  }

  // A fresh copy of the sound store.
  std::string copy_of_store(std::string const& name)
  {
    std::string const folder = root + name + "/";
    remove_tree(folder);
    std::filesystem::copy(pristine, folder, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    return folder;
  }

  // The one file of the kind in the copy.
  std::string file_of_kind(std::string const& folder, std::string const& kind)
  {
    if(kind != "message file")
      return folder + "Database.noindex/" + kind;
    std::string const messages = folder + "Messages/IMAP/anna%2540example.com@mail.example.com/INBOX.mailbox/Messages/";
    std::vector<std::string> names;
    for(dirent const* entry : path::entries(messages))
      names.push_back(entry->d_name);
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : messages + names.front();
  }

  // What must hold after a start of the damaged copy and a rebuild to its
  // end: every message, with its subject and (unless the flags column is
  // the damaged file) its flags.
  void expect_every_message(std::string const& folder, std::string const& kind)
  {
    run_t const listed = run_core_on(folder, { "list" });
    EXPECT_EQ(listed.status, 0) << listed.err;
    if(kind.starts_with("Headers/#flags."))
      EXPECT_EQ(without_flags(listed.out), without_flags(listing));
    else
      EXPECT_EQ(listed.out, listing);
    run_t const verified = run_core_on(folder, { "verify-files" });
    EXPECT_EQ(verified.out.substr(0, verified.out.find(',')), "messages: " + std::to_string(message_count)) << verified.out;
  }

  static inline temp_home_t* home = nullptr;
  static inline std::string root;
  static inline std::string pristine;
  static inline std::string listing;
};

class store_damage_test_t : public store_damage_base_t, public testing::WithParamInterface<char const*> { };

// Starts the damaged store: it opens, one line names the file, and a
// rebuild (when the damage needs one) ends with every message.
TEST_P(store_damage_test_t, a_start_names_the_damage_and_keeps_every_message)
{
  std::string const kind = GetParam();
  for(damage_t damage : { damage_t::truncated, damage_t::zero_filled, damage_t::random_bytes, damage_t::missing })
  {
    SCOPED_TRACE(std::string(name_of(damage)) + " " + kind);
    std::string const folder = copy_of_store("start");
    std::string const file = file_of_kind(folder, kind);
    ASSERT_NO_FATAL_FAILURE(damage_file(file, damage));

    run_t const started = run_core_on(folder, { "wait-rebuild", "60" });
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "messages: " + std::to_string(message_count) + "\n") << started.err;
    EXPECT_EQ(started.err.find("corruption"), std::string::npos) << started.err;
    EXPECT_EQ(started.err.find("recent crash"), std::string::npos) << started.err;
    if(kind != "message file")
    {
      std::string const name = kind.substr(kind.find('/') + 1);
      size_t naming = 0;
      for(std::string const& line : text_lines(started.err))
        naming += line.find(name) != std::string::npos ? 1 : 0;
      EXPECT_EQ(naming, 1u) << started.err;
    }
    expect_every_message(folder, kind);
    EXPECT_FALSE(path::exists(folder + ".rebuilding.tmp"));
  }
}

// Asking for a rebuild works whatever state the store is in, and the
// rebuild ends with every message.
TEST_P(store_damage_test_t, a_rebuild_asked_for_on_the_damaged_store_keeps_every_message)
{
  std::string const kind = GetParam();
  for(damage_t damage : { damage_t::truncated, damage_t::zero_filled, damage_t::random_bytes, damage_t::missing })
  {
    SCOPED_TRACE(std::string(name_of(damage)) + " " + kind);
    std::string const folder = copy_of_store("rebuild");
    ASSERT_NO_FATAL_FAILURE(damage_file(file_of_kind(folder, kind), damage));

    run_t const requested = run_core_on(folder, { "rebuild" });
    EXPECT_EQ(requested.status, 0) << requested.err;
    EXPECT_EQ(requested.out, "requested FilesForRebuilding\n") << requested.err;
    run_t const rebuilt = run_core_on(folder, { "wait-rebuild", "60" });
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.err.find("corruption"), std::string::npos) << rebuilt.err;
    if(kind == "message file")
    {
      // The damaged text is what the rebuild reads; a file that is gone
      // leaves nothing to read (its server still has the message).
      int const left = message_count - (damage == damage_t::missing ? 1 : 0);
      EXPECT_EQ(rebuilt.out, "messages: " + std::to_string(left) + "\n") << rebuilt.err;
      continue;
    }
    EXPECT_EQ(rebuilt.out, "messages: " + std::to_string(message_count) + "\n") << rebuilt.err;
    expect_every_message(folder, kind);
  }
}

// A crash between appending and committing leaves a column's data files
// longer than committed: that tail is cut off as before, nothing is called
// damage and nothing is rebuilt.
TEST_F(store_damage_base_t, a_crash_tail_is_cut_off_without_a_rebuild)
{
  std::string const folder = copy_of_store("tail");
  std::string const column = folder + "Database.noindex/Headers/subject";
  ASSERT_TRUE(path::set_content(column + ".offsets", path::content(column + ".offsets") + std::string(12, '\x7f')));
  ASSERT_TRUE(path::set_content(column + ".cache", path::content(column + ".cache") + "torn"));

  // The column opens when it is first read.
  run_t const started = run_core_on(folder, { "list" });
  EXPECT_EQ(started.out, listing) << started.err;
  EXPECT_NE(started.err.find("recent crash"), std::string::npos) << started.err;
  EXPECT_EQ(started.err.find("damaged"), std::string::npos) << started.err;
  EXPECT_FALSE(path::exists(folder + "FilesForRebuilding"));
  expect_every_message(folder, "");
}

// A rebuild when no configured account has a folder among the old message
// files (the account settings went with the store, say) reads nothing: the
// files stay where the hand-over put them, for the rebuild after the account
// is back, instead of being read as an import would and stored under a
// mailbox no account has ("…@mail.example/INBOX" for the folder
// "…@mail.example.com", its last dot taken for an extension).
TEST_F(store_damage_base_t, a_rebuild_without_a_configured_account_keeps_the_files_unread)
{
  std::string const folder = copy_of_store("no-account");
  ASSERT_EQ(::unlink((folder + "Sources.plist").c_str()), 0);
  // Without the old "#source" nothing would even name the true mailbox.
  for(char const* suffix : { ".plist", ".cache", ".offsets", ".values" })
    ::unlink((folder + "Database.noindex/Headers/#source" + suffix).c_str());

  ASSERT_EQ(run_core_on(folder, { "rebuild" }).status, 0);
  run_t const rebuilt = run_core_on(folder, { "wait-rebuild", "60" });
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.out, "messages: 0\n") << rebuilt.err;
  EXPECT_EQ(run_core_on(folder, { "list" }).out, "");
  size_t kept = 0;
  for(auto const& entry : std::filesystem::recursive_directory_iterator(folder + "FilesForRebuilding"))
    kept += entry.path().extension() == ".eml" ? 1 : 0;
  EXPECT_EQ(kept, size_t(message_count));
}

// The paths and sizes of everything below the folder, one per line.
std::string tree_of(std::string const& folder)
{
  std::vector<std::string> lines;
  for(auto const& entry : std::filesystem::recursive_directory_iterator(folder))
  {
    std::string line = entry.path().string().substr(folder.size());
    if(entry.is_regular_file() && !entry.is_symlink())
      line += " " + std::to_string(entry.file_size());
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string tree;
  for(std::string const& line : lines)
    tree += line + "\n";
  return tree;
}

// Everything in the folder belongs to `owner`, readable and writable by it.
void set_owner_of_tree(std::string const& folder, uid_t owner)
{
  ASSERT_EQ(::lchown(folder.c_str(), owner, owner), 0) << folder;
  for(auto const& entry : std::filesystem::recursive_directory_iterator(folder))
    ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
}

// Takes this user's (or, as root, other_user's) access to one item of the
// store, as a start of the program by another user leaves the files it made.
void take_access(std::string const& root, std::string const& folder, std::string const& item)
{
  if(::geteuid() == 0)
  {
    ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
    ASSERT_NO_FATAL_FAILURE(set_owner_of_tree(folder, other_user));
    ASSERT_EQ(::lchown(item.c_str(), 0, 0), 0) << item;
    ASSERT_EQ(::chmod(item.c_str(), path::is_directory(item) ? 0700 : 0600), 0) << item;
  }
  else
    ASSERT_EQ(::chmod(item.c_str(), 0), 0) << item;
}

void give_back_access(std::string const& folder, std::string const& item)
{
  if(::geteuid() == 0)
    ASSERT_NO_FATAL_FAILURE(set_owner_of_tree(folder, 0));
  ASSERT_EQ(::chmod(item.c_str(), path::is_directory(item) ? 0700 : 0600), 0) << item;
}

// A store the user may not change (another user's files, as one start with
// sudo leaves them) is no damage: the start names the item and the reason,
// changes nothing and ends with status 1 (no one to ask). Once the access is
// back the store opens with every message, nothing rebuilt.
TEST_F(store_damage_base_t, a_store_the_user_may_not_change_is_named_and_left_as_it_is)
{
  if(::geteuid() == 0 && !other_user_may_start(build_path("tools/ks-core")))
    GTEST_SKIP() << "user " << other_user << " may not enter the build folder " << build_path("tools");
  for(char const* kind : { "Database.noindex/Headers/subject.offsets", "Database.noindex/Sets/Msgs.ids", "Sources.plist",
        "Messages/IMAP/anna%2540example.com@mail.example.com/INBOX.mailbox" })
  {
    SCOPED_TRACE(kind);
    std::string const folder = copy_of_store("access");
    std::string const item = folder + kind;
    std::string const before = tree_of(folder);
    ASSERT_NO_FATAL_FAILURE(take_access(root, folder, item));

    run_t const started = run_core_on(folder, { "list" }, true);
    EXPECT_EQ(started.status, 1) << started.err;
    EXPECT_EQ(started.out, "");
    // Named from the folder it is in ("Messages" may be a link).
    std::string const name = std::string(kind).substr(std::string(kind).find('/') + 1);
    EXPECT_NE(started.err.find(name + "\u201d: Permission denied"), std::string::npos) << started.err;
    EXPECT_NE(started.err.find("Kestrion cannot use its store"), std::string::npos) << started.err;
    EXPECT_EQ(started.err.find("is damaged"), std::string::npos) << started.err;
    EXPECT_EQ(started.err.find("corruption"), std::string::npos) << started.err;
    EXPECT_EQ(tree_of(folder), before);

    ASSERT_NO_FATAL_FAILURE(give_back_access(folder, item));
    run_t const listed = run_core_on(folder, { "list" });
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, listing) << listed.err;
    EXPECT_FALSE(path::exists(folder + "FilesForRebuilding"));
  }
  // A support folder that cannot be made is named before anything runs.
  std::string const locked = root + "locked/";
  ASSERT_TRUE(path::make_dir(locked));
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  run_t const started = run_core_on(locked + "support/", { "add-messages", "1" }, true);
  EXPECT_EQ(started.status, 1) << started.err;
  EXPECT_EQ(started.out, "");
  EXPECT_NE(started.err.find("support\u201d cannot be made: Permission denied"), std::string::npos) << started.err;
  EXPECT_FALSE(path::exists(locked + "support"));
  ::chmod(locked.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(every_file_kind, store_damage_test_t,
  testing::Values("Main.plist", "Headers/subject.plist", "Headers/subject.cache", "Headers/subject.offsets",
    "Headers/message-id.offsets", "Headers/#flags.cache", "Headers/#flags.plist", "Sets/Msgs.ids", "Sets/Parts.ids",
    "message file"),
  [](testing::TestParamInfo<char const*> const& info) {
    std::string name;
    for(char const* c = info.param; *c; ++c)
      name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
  });

} // namespace
} // namespace ks::test
