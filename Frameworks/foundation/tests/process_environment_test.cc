/*
 * Checks which variables a child process is given by vez::setup_basic_environment. Each test first
 * sets variables of the test process itself through scoped_variables_t, then builds an environment
 * from a whitelist passed in or from the registered user default, and compares single names or
 * runs a program with the result. The process's variables and the user defaults are both
 * process-wide, so the tests put them back when done: the former in a destructor, the latter by a
 * reset.
 */
#include <foundation/path.h>
#include <foundation/process_environment.h>
#include <foundation/process_exec.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <locale.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sets variables of our own environment for the life of the object.
class scoped_variables_t {
public:
  explicit scoped_variables_t(std::map<std::string, std::string> const& variables)
  {
    for(auto const& [name, value] : variables)
    {
      char const* old = ::getenv(name.c_str());
      // The old value is copied before setenv runs, because the pointer from getenv may no longer
      // be valid once the variable has been replaced.
      _saved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  ~scoped_variables_t()
  {
    for(auto const& [name, value] : _saved)
    {
      // An empty optional means the variable did not exist before. It is removed then, since
      // setting it to an empty text would leave a variable that programs can see.
      if(value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // A copy would put the saved values back a second time, perhaps over later changes.
  scoped_variables_t(scoped_variables_t const&) = delete;
  scoped_variables_t& operator=(scoped_variables_t const&) = delete;

private:
  std::map<std::string, std::optional<std::string>> _saved;
};

// An absent variable gives nullopt and an empty one gives an empty text, so a table can ask for
// either.
std::optional<std::string> lookup(process::environment_t const& environment, std::string const& name)
{
  auto const it = environment.find(name);
  return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Several names are near misses of one another, such as APPLE_X and Apple_PubSub_Socket_Render, or
// XDIALOG and DIALOG, so a match that ignores case or is not tied to the start of the name shows
// up.
std::map<std::string, std::string> const inherited = {
  { "Apple_PubSub_Socket_Render", "/private/socket" },
  { "APPLE_X", "upper case" },
  { "DIALOG_PATH", "/opt/dialog" },
  { "DIALOG", "plain" },
  { "SHELL", "/bin/zsh" },
  { "SECRET_TOKEN", "never passed on" },
  { "LANG", "de_CH.ISO8859-1" },
  { "PATH", "/opt/own/bin:/usr/bin" },
  { "KS_PID", "1" },
  { "XDIALOG", "x" },
};

// The locale a child is given: English in UTF-8, by that name where the
// machine has it (ChildrenWriteUtf8 checks what the children then write).
std::string child_locale()
{
  // newlocale returns a null handle for a locale that is not installed. It only builds an object,
  // so the probe leaves the locale of the test process as it is.
  locale_t const probe = ::newlocale(LC_CTYPE_MASK | LC_MESSAGES_MASK, "en_US.UTF-8", locale_t(0));
  if(!probe)
    return "C.UTF-8";
  ::freelocale(probe);
  return "en_US.UTF-8";
}

TEST(ProcessEnvironment, WhitelistDecidesWhatIsInherited)
{
  scoped_variables_t const variables(inherited);
  std::string const builtin_path = [] {
    // With no buffer, confstr returns the size it needs including the closing null byte. That byte
    // is dropped below, because std::string would count it in the comparison with PATH.
    std::string path(::confstr(_CS_PATH, nullptr, 0), '\0');
    ::confstr(_CS_PATH, path.data(), path.size());
    path.pop_back();
    return path;
  }();

  struct case_t
  {
    // No whitelist at all and an empty whitelist are different cases: the first stands for the
    // built-in list, the second for nothing inherited. In the expected map an empty optional means
    // the variable must be absent.
    std::optional<std::string> user_whitelist;
    std::map<std::string, std::optional<std::string>> expected;
  };
  // PATH and LANG are inherited only where a whitelist names them. With no whitelist PATH is the
  // one from confstr and LANG the child locale; with "$default:PATH:LANG" they are
  // "/opt/own/bin:/usr/bin" and "de_CH.ISO8859-1", while LC_CTYPE is still the child locale. With
  // "" the inherited KS_PID of 1 gives way to the real process id.
  std::vector<case_t> const cases = {
    { std::nullopt, {
      { "Apple_PubSub_Socket_Render", "/private/socket" }, { "APPLE_X", std::nullopt },
      { "DIALOG_PATH", "/opt/dialog" }, { "DIALOG", "plain" }, { "XDIALOG", std::nullopt },
      { "SHELL", "/bin/zsh" }, { "SECRET_TOKEN", std::nullopt },
      { "LANG", child_locale() }, { "LC_CTYPE", child_locale() }, { "PATH", builtin_path } } },
    { "$default:PATH:LANG", {
      { "Apple_PubSub_Socket_Render", "/private/socket" }, { "DIALOG_PATH", "/opt/dialog" },
      { "SHELL", "/bin/zsh" }, { "SECRET_TOKEN", std::nullopt },
      { "LANG", "de_CH.ISO8859-1" }, { "LC_CTYPE", child_locale() }, { "PATH", "/opt/own/bin:/usr/bin" } } },
    // Without $default the built-in entries are gone.
    { "SECRET_*::LANG", {
      { "Apple_PubSub_Socket_Render", std::nullopt }, { "SHELL", std::nullopt },
      { "SECRET_TOKEN", "never passed on" }, { "LANG", "de_CH.ISO8859-1" } } },
    // A whitelisted KS_ variable keeps its inherited value too.
    { "${default}:KS_*", { { "KS_PID", "1" }, { "DIALOG", "plain" } } },
    { "", { { "SHELL", std::nullopt }, { "KS_PID", std::to_string(::getpid()) } } },
  };
  for(auto const& c : cases)
  {
    process::environment_t const environment = vez::setup_basic_environment(c.user_whitelist);
    // Names that a row does not list are not checked, so the environment may hold more than the
    // table shows.
    for(auto const& [name, value] : c.expected)
      EXPECT_EQ(lookup(environment, name), value) << name << " with " << c.user_whitelist.value_or("no user default");
  }
}

TEST(ProcessEnvironment, AddsTheAccountAndApplicationVariables)
{
  // Both values differ from the account's, so the checks below pass only if HOME and USER come
  // from the user database and not from the inherited environment.
  scoped_variables_t const variables({ { "HOME", "/elsewhere" }, { "USER", "someone" } });
  process::environment_t const environment = vez::setup_basic_environment(std::nullopt);

  // getpwuid returns static storage that a later call may overwrite, so the record is fetched
  // after the environment has been built.
  passwd const* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(lookup(environment, "HOME"), std::string(account->pw_dir));
  EXPECT_EQ(lookup(environment, "USER"), std::string(account->pw_name));
  EXPECT_EQ(lookup(environment, "LOGNAME"), std::string(account->pw_name));
  EXPECT_EQ(lookup(environment, "TMPDIR"), path::temp());
  EXPECT_EQ(lookup(environment, "TMPDIR").value_or("").back(), '/');
  EXPECT_EQ(lookup(environment, "KS_APP_IDENTIFIER"), "com.zorvath.Kestrion");
  EXPECT_EQ(lookup(environment, "KS_PID"), std::to_string(::getpid()));
  std::optional<std::string> const full_name = lookup(environment, "KS_FULLNAME");
  ASSERT_TRUE(full_name);
  EXPECT_FALSE(full_name->empty());
  EXPECT_EQ(full_name->find(','), std::string::npos) << "only the name field of the account's comment";
}

// The children are promised English texts in UTF-8 (gpg's messages name
// keys' owners in it): on a machine where that locale was never generated,
// as Debian leaves every one the user did not choose, the name alone left
// them in ASCII, and names with accents came back garbled.
TEST(ProcessEnvironment, ChildrenWriteUtf8)
{
  scoped_variables_t const variables(inherited);
  process::environment_t const environment = vez::setup_basic_environment(std::nullopt);
  // charmap names the character set actually in effect. A locale name the machine does not have
  // would fall back to plain ASCII here, which a look at the variables alone would not reveal.
  EXPECT_EQ(process::vexec(environment, "/usr/bin/locale", { "charmap" }), "UTF-8\n");
  // English messages: the one locale or the other, never a name in another
  // language the machine might have.
  std::string const settings = process::vexec(environment, "/usr/bin/locale", {});
  // The locale program puts a value in double quotes when it follows from LANG or LC_ALL, so the
  // quotes are part of the match.
  EXPECT_TRUE(settings.find("LC_MESSAGES=\"en_US.UTF-8\"") != std::string::npos
    || settings.find("LC_MESSAGES=\"C.UTF-8\"") != std::string::npos) << settings;
}

TEST(ProcessEnvironment, WhitelistComesFromTheUserDefault)
{
  scoped_variables_t const variables(inherited);
  struct case_t { std::optional<plist::any_t> value; char const* warning; std::optional<std::string> lang, shell; };
  // A whitelist that is not a string counts as none: the array names LANG, yet LANG is expected to
  // be the child locale and SHELL to come through the built-in list, with one warning.
  std::vector<case_t> const cases = {
    { std::nullopt, "", child_locale(), "/bin/zsh" },
    { plist::any_t("$default:LANG"), "", "de_CH.ISO8859-1", "/bin/zsh" },
    { plist::any_t("LANG"), "", "de_CH.ISO8859-1", std::nullopt },
    { plist::any_t(plist::array_t{ plist::any_t("LANG") }),
      "Warning: environmentWhitelist is not a string value, using the built-in list.\n", child_locale(), "/bin/zsh" },
  };
  for(auto const& c : cases)
  {
    // Without this reset, a whitelist registered for one row would still be there for the next.
    vez::defaults::reset();
    if(c.value)
      vez::defaults::register_defaults({ { "environmentWhitelist", *c.value } });
    ks::test::stderr_capture_t captured;
    process::environment_t const environment = vez::setup_basic_environment();
    EXPECT_EQ(captured.text(), c.warning);
    EXPECT_EQ(lookup(environment, "LANG"), c.lang);
    EXPECT_EQ(lookup(environment, "SHELL"), c.shell);
  }
  vez::defaults::reset();
}

} // namespace
