/*
 * Runs real command line tools in an environment of their own and keeps a temporary gpg home for
 * tests. The home's constructor writes the configuration and makes the keys, and the later gpg
 * runs use the environment it built. The code under test reaches the same home through the user
 * defaults instead, which use_gpg() fills.
 */
#include "gpg_home.h"

#include <foundation/process_io.h>
#include <foundation/user_defaults.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <fstream>

#include <sys/wait.h>

namespace ks::test {

int run_with_environment(std::vector<std::string> args, process::environment_t const& environment, std::string const& input, std::string* output,
  std::string* error)
{
  // A tool that hangs is ended after 60 seconds and gives a non-zero result instead of blocking
  // the tests.
  args.insert(args.begin(), { "/usr/bin/timeout", "60" });
  process::child_t child = process::spawn(args, environment);
  std::string out, err;
  process::outcome_t const outcome = process::communicate(child, input, out, err);
  if(output)
    *output = out;
  if(error)
    *error = err;
  // -1 covers a child that could not be waited for or did not exit normally, so it cannot be
  // mistaken for an exit status.
  return outcome.waited && WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : -1;
}

std::vector<uint32_t> states(details::entries_t const& entries)
{
  std::vector<uint32_t> result;
  for(auto const& entry : entries)
    result.push_back(entry.count("#security_state") ? std::stoul(entry.at("#security_state")) : 0);
  return result;
}

gpg_home_t::gpg_home_t(char const* prefix, std::vector<std::string> const& user_ids, std::string const& extra_conf)
{
  path = make_temp_dir(prefix);
  environment = { { "GNUPGHOME", path }, { "PATH", "/usr/bin:/bin" }, { "HOME", path } };
  // gpg looks for keys in the local keyring alone, so a recipient without a key fails without any
  // network lookup.
  std::ofstream(path + "/gpg.conf") << "auto-key-locate local\nno-auto-key-retrieve\n" << extra_conf;
  keys_made = true;
  for(std::string const& user_id : user_ids)
  {
    // After one failure the remaining keys are skipped and keys_made stays false. The empty
    // passphrase lets batch runs use the keys without a prompt.
    keys_made = keys_made
      && run_with_environment({ gpg, "--batch", "--passphrase", "", "--quick-gen-key", user_id, "default", "default", "never" }, environment) == 0;
  }
}

gpg_home_t::~gpg_home_t()
{
  // The agent works in this directory, so it is stopped before the tree is removed.
  run_with_environment({ "/usr/bin/gpgconf", "--kill", "gpg-agent" }, environment);
  remove_tree(path);
}

std::string gpg_home_t::made_by_gpg(std::vector<std::string> const& arguments, std::string const& input) const
{
  std::vector<std::string> args = { gpg, "--batch", "--armor" };
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::string output;
  EXPECT_EQ(run_with_environment(args, environment, input, &output), 0);
  return output;
}

void gpg_home_t::use_gpg(std::string const& program, plist::array_t const& more) const
{
  // All earlier defaults are dropped, not just these variables; other defaults a test needs must
  // be registered afterwards.
  vez::defaults::reset();
  plist::array_t variables = {
    plist::dictionary_t{ { "name", "KS_GPG" }, { "value", program } },
    plist::dictionary_t{ { "name", "GNUPGHOME" }, { "value", path } },
  };
  variables.insert(variables.end(), more.begin(), more.end());
  vez::defaults::register_defaults({ { "environmentVariables", variables } });
}

} // namespace ks::test
