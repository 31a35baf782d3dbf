// Settings files that are written back whole: a file that cannot be read is
// named and kept before a save can replace it.
#include <foundation/settings_file.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testing::HasSubstr;

class settings_file_test : public testing::Test {
protected:
  settings_file_test() : folder(ks::test::make_temp_dir("ks-settings-file")), file(folder + "/Tags.plist") { }
  ~settings_file_test() override { ks::test::remove_tree(folder); }

  std::string const folder;
  std::string const file;
};

TEST_F(settings_file_test, an_unreadable_file_is_named_and_kept_beside_itself)
{
  std::string const xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  struct case_t {
    char const* name;
    std::string content;
  } const cases[] = {
    { "cut short", xml_head + "<dict><key>tags</key><array><dict><key>name</key><string>Wor" },
    { "not a dictionary", xml_head + "<array><string>a</string></array></plist>\n" },
    { "not a property list", "tags = (\"unterminated" },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.name);
    ASSERT_TRUE(path::set_content(file, each.content));
    plist::dictionary_t loaded;
    std::string warning;
    {
      ks::test::stderr_capture_t capture;
      loaded = settings_file::load(file);
      warning = capture.text();
    }
    EXPECT_TRUE(loaded.empty());
    EXPECT_THAT(warning, HasSubstr("Warning: “" + file + "” is not a property-list dictionary"));
    EXPECT_THAT(warning, HasSubstr("“" + file + ".invalid”"));
    EXPECT_EQ(path::content(file), each.content) << "the file itself is left as it is";
    EXPECT_EQ(path::content(file + ".invalid"), each.content);
    struct stat st {};
    ASSERT_EQ(::stat((file + ".invalid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Read again before anything saved: no second copy of the same bytes.
    {
      ks::test::stderr_capture_t capture;
      settings_file::load(file);
    }
    EXPECT_FALSE(path::exists(file + ".invalid-2"));
    ASSERT_TRUE(path::remove(file + ".invalid"));
  }
}

TEST_F(settings_file_test, a_later_breakage_does_not_replace_the_first_copy)
{
  ASSERT_TRUE(path::set_content(file, "first <broken"));
  ASSERT_TRUE(path::set_content(file + ".invalid", "first <broken"));
  ASSERT_TRUE(path::set_content(file, "second <broken"));
  ks::test::stderr_capture_t capture;
  settings_file::load(file);
  EXPECT_EQ(path::content(file + ".invalid"), "first <broken");
  EXPECT_EQ(path::content(file + ".invalid-2"), "second <broken");
  EXPECT_THAT(capture.text(), HasSubstr("“" + file + ".invalid-2”"));
}

TEST_F(settings_file_test, sound_missing_and_empty_files_leave_nothing_behind)
{
  ks::test::stderr_capture_t capture;
  EXPECT_TRUE(settings_file::load(file).empty());
  ASSERT_TRUE(path::set_content(file, ""));
  EXPECT_TRUE(settings_file::load(file).empty());
  ASSERT_TRUE(path::set_content(file, "{ tags = (); }"));
  EXPECT_EQ(settings_file::load(file), (plist::dictionary_t{ { "tags", plist::array_t() } }));
  EXPECT_FALSE(path::exists(file + ".invalid"));
  EXPECT_THAT(capture.text(), testing::Not(HasSubstr("not a property-list dictionary")));
}

// A settings file the user may not read (another user's, as one start with
// sudo leaves it) is moved aside before anything saves: it read as no
// settings without a word, and the next save (a new signature, tag or
// identity) put the user's one new entry in place of the whole file, which
// replacing needs no permission on. As root the load runs as another user.
TEST_F(settings_file_test, a_file_that_cannot_be_opened_is_moved_aside_before_a_save)
{
  constexpr uid_t other_user = 65534;
  bool const root = ::geteuid() == 0;
  // A folder other_user may reach and change: the test home is root's own.
  char pattern[] = "/tmp/ks-settings-access-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string const shared = pattern;
  std::string const settings = shared + "/Signatures.plist";
  std::string const original = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                               "<dict><key>signatures</key><array/></dict></plist>\n";
  ASSERT_TRUE(path::set_content(settings, original));
  ASSERT_EQ(::chmod(settings.c_str(), 0600), 0);
  if(root)
    ASSERT_EQ(::chown(shared.c_str(), other_user, other_user), 0);
  else
    ASSERT_EQ(::chmod(settings.c_str(), 0), 0);

  std::string const errors = folder + "/load.err";
  pid_t const child = ::fork();
  if(child == 0)
  {
    int const err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(err, 2);
    if(root && (::setgroups(0, nullptr) != 0 || ::setresgid(other_user, other_user, other_user) != 0 ||
                ::setresuid(other_user, other_user, other_user) != 0))
      ::_exit(126);
    plist::dictionary_t const loaded = settings_file::load(settings);
    bool const saved = path::set_content(settings, "<plist version=\"1.0\"><dict/></plist>\n");
    ::_exit(loaded.empty() && saved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string const warning = path::content(errors);
  EXPECT_THAT(warning, HasSubstr("Warning: “" + settings + "” cannot be read (Permission denied)"));
  EXPECT_THAT(warning, HasSubstr("“" + settings + ".invalid”"));
  if(!root)
    ::chmod((settings + ".invalid").c_str(), 0600);
  EXPECT_EQ(path::content(settings + ".invalid"), original);
  ks::test::remove_tree(shared);
}

} // namespace
