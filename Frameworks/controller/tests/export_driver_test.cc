// The export operation of tools/ks-core, as the end-to-end scenario drives it.
#include "core_process.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <sstream>

#include <sys/wait.h>

namespace ks::test {
namespace {

// What one ks-core run printed, line by line, and how it ended. The status stays -1 when a signal
// ended the process, so a crash never looks like exit code 0 or 1.
struct outcome_t {
  std::vector<std::string> lines;
  int status = -1;
};

// Reads until the first empty line and only then waits for the exit, so the output is collected
// before the status is taken.
outcome_t run_export(std::string const& support, std::vector<std::string> arguments)
{
  arguments.insert(arguments.begin(), { "--support", support });
  core_process_t process(arguments);
  outcome_t outcome;
  for(std::string line = process.line(); !line.empty(); line = process.line())
    outcome.lines.push_back(line);
  int const status = process.wait();
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(export_driver, writes_every_stored_message_and_reports_renderings_it_cannot_make)
{
  temp_home_t const home;
  std::string const support = make_memory_temp_dir("ks-core-export") + "/";
  std::string const folder = make_temp_dir("ks-core-exported");
  ASSERT_EQ(run_export(support, { "add-messages", "2" }).status, 0);

  outcome_t const exported = run_export(support, { "export", folder });
  EXPECT_EQ(exported.status, 0);
  ASSERT_EQ(exported.lines.size(), 2u);
  // A set, because the order in which messages are exported does not matter here.
  std::set<std::string> subjects;
  for(std::string const& line : exported.lines)
  {
    ASSERT_TRUE(line.starts_with("exported " + folder + "/")) << line;
    // "exported " is 9 characters long, so the rest of the line is the path of the written file.
    std::string const content = path::content(line.substr(9));
    EXPECT_NE(content.find("Hello."), std::string::npos) << line;
    subjects.insert(path::name(line));
  }
  // The shipped default names files by subject.
  EXPECT_EQ(subjects, (std::set<std::string>{ "Message 0.eml", "Message 1.eml" }));

  // Without an interface nothing renders PDF: each message is reported.
  outcome_t const pdf = run_export(support, { "export", folder, "C2FD13E5-4D65-42E1-A636-080BDB9DFAE2" });
  // Two lines despite exit code 1: the first failure does not stop the second message from being
  // tried.
  EXPECT_EQ(pdf.status, 1);
  ASSERT_EQ(pdf.lines.size(), 2u);
  EXPECT_TRUE(pdf.lines[0].starts_with("failed ")) << pdf.lines[0];

  remove_tree(folder);
  remove_tree(support);
}

} // namespace
} // namespace ks::test
