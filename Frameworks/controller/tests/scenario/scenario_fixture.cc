/*
 * Runs the headless tool as a child process and turns what it and doveadm print into values a test
 * can compare. set_up_account writes the configuration into the support folder and the password
 * into the environment. After that run starts run_core with that folder, must adds the check of
 * the exit status, and id_of and show parse what must returns. Between runs the fixture keeps just
 * paths, names and server pointers, so set_up_account has to come before any step that needs the
 * account. The functions in the inner namespace work on text alone.
 */
#include "scenario_fixture.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <test_support/exec_strings.h>
#include <test_support/temp_home.h>
#include <test_support/test_data.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {

// Forks the tool, collects both output streams through pipes until they end, then reaps the child.
// Both pipes are read in one loop because a child blocked on a full pipe that nobody reads would
// not finish.
step_t run_core(std::vector<std::string> arguments, std::chrono::milliseconds limit, std::function<bool()> const& kill_when)
{
  step_t step;
  int out[2], err[2];
  // Close-on-exec drops the original pipe ends when the tool starts; the copies dup2 makes as
  // descriptors 1 and 2 don't inherit the flag and stay open.
  if(::pipe2(out, O_CLOEXEC) != 0)
    return step;
  if(::pipe2(err, O_CLOEXEC) != 0)
  {
    ::close(out[0]);
    ::close(out[1]);
    return step;
  }
  std::string const tool = build_path("tools/ks-core");
  arguments.insert(arguments.begin(), tool);
  // Built before the fork, so that the child has nothing to do but dup2, execv and _exit. If execv
  // fails, the child exits with 127, and that becomes the step's status.
  exec_strings_t const argv(std::move(arguments));
  pid_t const pid = ::fork();
  if(pid == 0)
  {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if(pid < 0)
  {
    ::close(out[0]);
    ::close(err[0]);
    return step;
  }

  // A fixed point on the steady clock: output that keeps arriving doesn't extend the limit, and a
  // change of the wall clock doesn't move it.
  auto const deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
  std::string* const texts[2] = { &step.out, &step.err };
  bool killed = false;
  bool timed_out = false;
  // Goes on until both streams are closed. A read reports the end only once no write end is open,
  // which is why the parent closed its own copies above.
  while(fds[0].fd >= 0 || fds[1].fd >= 0)
  {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if(left <= 0 || (kill_when && kill_when()))
    {
      // Tells the limit from kill_when: both kill the child and give status -1, but only the limit
      // adds the note about it to the error text.
      timed_out = left <= 0;
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // With kill_when the wait is cut into slices of at most 50 ms so that the condition is asked
    // again even while the tool is silent; without it, poll may sleep for all the time left.
    int const ready = ::poll(fds, 2, static_cast<int>(kill_when ? std::min<long long>(left, 50) : left));
    if(ready < 0 && errno != EINTR)
      break;
    for(int i = 0; i < 2; ++i)
    {
      if(fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char chunk[8192];
      ssize_t const length = ::read(fds[i].fd, chunk, sizeof chunk);
      if(length > 0)
        texts[i]->append(chunk, static_cast<size_t>(length));
      else if(length == 0 || errno != EINTR)
      {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, and the loop condition counts them as
        // finished.
        fds[i].fd = -1;
      }
    }
  }
  // Descriptors are still open here only if the loop was left early, by a kill or a poll error.
  for(pollfd const& fd : fds)
  {
    if(fd.fd >= 0)
      ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was sent SIGKILL here counts as killed even if it had just exited by itself.
  step.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A step that failed without a word of its own says how it ended, so a
  // rare failure in a loaded run can be told from a crash.
  if(timed_out)
    step.err += "(ks-core killed by the test: it outlived its limit of " + std::to_string(limit.count()) + " ms)\n";
  else if(!killed && WIFSIGNALED(status))
    step.err += "(ks-core ended by signal " + std::to_string(WTERMSIG(status)) + ": " + ::strsignal(WTERMSIG(status)) + ")\n";
  return step;
}

namespace scenario {

std::vector<std::string> lines(std::string const& text)
{
  std::vector<std::string> result = text::split(text, "\n");
  // Takes off one empty string at most, the one after the final newline; blank lines before it
  // stay.
  if(!result.empty() && result.back().empty())
    result.pop_back();
  return result;
}

// For "Subject: Hi\n\nText\n" the blank line is found at 11, the header part is the first 12
// characters, and the body starts at 13 as "Text\n". Without a blank line the whole text is header
// and the body is set to empty.
std::map<std::string, std::string> shown_fields(std::string const& shown, std::string* body)
{
  std::map<std::string, std::string> fields;
  size_t const end = shown.find("\n\n");
  for(std::string const& line : lines(shown.substr(0, end == std::string::npos ? shown.size() : end + 1)))
  {
    // Continuation lines are skipped, so a folded field keeps only the part on its first line.
    size_t const colon = line.find(':');
    if(colon == std::string::npos || line.starts_with(" ") || line.starts_with("\t"))
      continue;
    std::string const value = line.substr(colon + 1);
    // emplace leaves an existing entry alone, so with two Resent- blocks the upper one is seen.
    // Names are lowercased: look up "resent-to", not "Resent-To".
    fields.emplace(text::ascii_lowercase(line.substr(0, colon)), value.starts_with(" ") ? value.substr(1) : value);
  }
  if(body)
    *body = end == std::string::npos ? std::string() : shown.substr(end + 2);
  return fields;
}

std::vector<std::vector<std::string>> tab_rows(std::string const& output)
{
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> const all = lines(output);
  for(size_t i = 1; i < all.size(); ++i)
    rows.push_back(text::split(all[i], "\t"));
  return rows;
}

std::map<std::string, std::vector<std::string>> copies_by_message_id(std::string const& output)
{
  std::map<std::string, std::vector<std::string>> copies;
  for(std::vector<std::string> const& row : tab_rows(output))
  {
    if(row.size() < 3)
      continue;
    std::vector<std::string> flags = text::split(row[1], " ");
    std::erase_if(flags, [](std::string const& flag) { return flag.empty() || flag == "\\Recent"; });
    std::sort(flags.begin(), flags.end());
    // The row "7", "\Seen \Recent", "<a@b>" adds "7 \Seen" under "<a@b>". Without flags the join
    // leaves "7 ", and the trim makes it "7". Duplicates of a message append to the same list, so
    // its size is the number of copies.
    copies[text::trim(row[2], " \t\r")].push_back(text::trim(row[0] + " " + text::join(flags, " "), " "));
  }
  return copies;
}

std::vector<std::string> server_locations(std::string const& output, std::string const& account_url)
{
  std::vector<std::string> result;
  for(std::vector<std::string> const& row : tab_rows(output))
  {
    if(row.size() != 4)
      continue;
    std::vector<std::string> flags = text::split(row[2], " ");
    std::erase_if(flags, [](std::string const& flag) { return flag.empty() || flag == "\\Recent"; });
    std::sort(flags.begin(), flags.end());
    // Reorders the columns: "INBOX", "7", "\Seen", "<a@b>" becomes the Message-ID, the account URL
    // with "/INBOX", "7" and "\Seen", joined by tabs.
    result.push_back(row[3] + "\t" + account_url + "/" + row[0] + "\t" + row[1] + "\t" + text::join(flags, " "));
  }
  std::sort(result.begin(), result.end());
  return result;
}

// Keeps the order of lines and of flags, and a header row if there is one; only the flag itself
// goes.
std::vector<std::string> without_recent(std::string const& output)
{
  std::vector<std::string> result;
  for(std::string const& line : lines(output))
  {
    std::vector<std::string> columns = text::split(line, "\t");
    std::vector<std::string> flags = text::split(columns.back(), " ");
    std::erase(flags, std::string("\\Recent"));
    columns.back() = text::join(flags, " ");
    result.push_back(text::join(columns, "\t"));
  }
  return result;
}

} // namespace scenario

// The path ends in a slash because file names are appended to it directly.
scenario_t::scenario_t()
  : support(make_memory_temp_dir("ks-scenario") + "/")
{
}

// The environment belongs to the whole test process, so the password would otherwise reach later
// tests.
scenario_t::~scenario_t()
{
  ::unsetenv("KS_CORE_PASSWORD");
  remove_tree(support);
}

// The ASSERTs return from this function only, so a caller has to check HasFatalFailure before it
// goes on.
void scenario_t::set_up_account(dovecot_t* imap, smtp_peer_t* submission, std::string const& name,
  std::string const& password, std::string const& address, std::string const& smtp_login)
{
  server = imap;
  smtp = submission;
  user = name;
  account_url = "imap://" + user + "@127.0.0.1";
  server->add_user(user, password);
  // One file serves both connections: the submission server's CA is appended to that of the IMAP
  // server.
  std::string certificates = path::content(server->ca_file());
  plist::dictionary_t account{ { "serverURL", account_url }, { "portSelection", "manual" },
    { "port", std::to_string(server->imap_port()) } };
  if(smtp)
  {
    certificates += path::content(smtp->ca_file());
    std::string const smtp_url = "smtp://" + smtp_login + "@localhost";
    account.emplace("smtp", smtp_url);
    plist::dictionary_t const sender{ { "serverURL", smtp_url }, { "portSelection", "manual" },
      { "port", std::to_string(smtp->submission_port()) } };
    ASSERT_TRUE(plist::save(support + "Submission.plist", plist::dictionary_t{ { "smtpServers", plist::array_t{ sender } } },
      plist::plist_format_xml));
  }
  ca_file = support + "ca.pem";
  ASSERT_TRUE(path::set_content(ca_file, certificates));
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
    plist::plist_format_xml));
  // The identity names its account by the same serverURL as the entry in Sources.plist.
  plist::dictionary_t const identity{ { "serverURL", account_url }, { "name", "Scenario User" }, { "emailAddresses", address } };
  ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", plist::array_t{ identity } } },
    plist::plist_format_xml));
  ::setenv("KS_CORE_PASSWORD", password.c_str(), 1);
}

// The password isn't among the arguments; the child inherits it through KS_CORE_PASSWORD.
step_t scenario_t::run(std::vector<std::string> words, int seconds)
{
  std::vector<std::string> arguments{ "--support", support };
  if(!ca_file.empty())
    arguments.insert(arguments.end(), { "--ca", ca_file });
  // Options before the operation stay in front of it.
  arguments.insert(arguments.end(), words.begin(), words.end());
  return run_core(arguments, std::chrono::seconds(seconds));
}

// The check is non-fatal: after a failure the test goes on with whatever output there was.
std::string scenario_t::must(std::vector<std::string> words, int seconds)
{
  step_t const step = run(words, seconds);
  EXPECT_EQ(step.status, 0) << text::join(words, " ") << "\n" << step.out << step.err;
  return step.out;
}

// Two matches give 0 just as none does, so callers can test the result against 0.
int32_t scenario_t::id_of(std::string const& subject)
{
  std::string const query = "$Msgs.filter(subject = '" + subject + "')";
  std::vector<std::string> const ids = scenario::lines(must({ "find", query }));
  EXPECT_EQ(ids.size(), 1u) << subject;
  return ids.size() == 1 ? std::atoi(ids[0].c_str()) : 0;
}

std::map<std::string, std::string> scenario_t::show(int32_t id, std::string* body)
{
  return scenario::shown_fields(must({ "show", std::to_string(id) }), body);
}

std::string scenario_t::doveadm(std::vector<std::string> const& arguments) const
{
  std::optional<std::string> const output = server->doveadm(arguments);
  if(output)
    return *output;
  // Read as output, the text would pass for a server without such messages,
  // and a change of the other client's would be taken as made.
  ADD_FAILURE() << "doveadm " << text::join(arguments, " ") << " failed (its warning above says why)";
  return "(failed)";
}

std::set<std::string> scenario_t::server_mailboxes(bool standard) const
{
  std::set<std::string> names;
  for(std::string const& line : text::split(doveadm({ "mailbox", "list", "-u", user }), "\n"))
  {
    std::string const name = text::trim(line, " \t\r");
    bool const is_standard = name == "Drafts" || name == "INBOX" || name == "Junk" || name == "Sent" || name == "Trash";
    if(!name.empty() && (standard || !is_standard))
      names.insert(name);
  }
  return names;
}

} // namespace ks::test
