/*
 * Starts real programs to check how children are spawned, fed, read, limited and reaped, and how
 * process::exec, process::vexec and old_run_command report their results. Many spawn and stream
 * tests go through run, which hands the child from process::spawn to process::communicate; the
 * tests of limits call the two directly to pass a size or a time. Streams of several megabytes are
 * used because they exceed what a pipe holds, so a side that is not served stalls. Tests that
 * change descriptors 0 and 1 or the signal setup restore them before they check the outcome.
 */
#include "file_test_support.h"

#include <foundation/no_header_value.h>
#include <foundation/process_exec.h>
#include <foundation/process_environment.h>
#include <foundation/process_io.h>
#include <foundation/process_spawn.h>
#include <foundation/run_command.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Wraps a child that could wait forever on a stuck pipe, so a fault ends the
// test within a minute instead of hanging it.
char const* const timeout_command = "/usr/bin/timeout";

// The descriptor that reads the folder is itself in the count, so a single result means little;
// two results taken the same way can be compared.
size_t open_descriptor_count()
{
  size_t count = 0;
  if(DIR* dir = ::opendir("/proc/self/fd"))
  {
    while(dirent* entry = ::readdir(dir))
      count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Text in which a lost, repeated or moved block shows. The step of 7 runs through all 26 letters
// (a, h, o, v, c and on), and i / 4093 shifts the sequence by one letter every 4093 bytes: byte
// 4093 is 'a' where the plain sequence would have 'z'.
std::string pattern(size_t size)
{
  std::string result(size, '\0');
  for(size_t i = 0; i < size; ++i)
    result[i] = char('a' + (i * 7 + i / 4093) % 26);
  return result;
}

// For a child that did not start, the outcome keeps its default value and both texts stay empty.
struct run_t
{
  process::outcome_t outcome;
  std::string output, error;
};

// Runs a program to its end with no limit on size or time. A failed start is recorded as a test
// failure, and communicate is then left out. argv must hold at least the program, since the
// failure message reads its first element. The default environment is empty, so callers give
// programs by their full path.
run_t run(std::vector<std::string> const& argv, std::string const& input, process::environment_t const& environment = { })
{
  run_t result;
  process::child_t child = process::spawn(argv, environment);
  EXPECT_TRUE(child.started()) << argv.front();
  if(child.started())
    result.outcome = process::communicate(child, input, result.output, result.error);
  return result;
}

TEST(ProcessSpawn, ChildGetsExactlyTheEnvironmentInNameOrder)
{
  ks::test::stderr_capture_t captured;
  // The last three entries cannot be written as a NAME=VALUE string: a '=' in the name would move
  // the split, a name is missing, and a null byte would end the value early. The length 3 is given
  // because a plain literal would stop at that null byte. A '=' inside a value, as in ALPHA, does
  // no harm, since the first one splits.
  process::environment_t const environment = {
    { "ZETA", "last" }, { "ALPHA", "a=b c" }, { "EMPTY", "" },
    { "BAD=NAME", "x" }, { "", "nameless" }, { "NUL", std::string("a\0b", 3) },
  };
  run_t const result = run({ "/usr/bin/env" }, "", environment);
  // ZETA is listed first above but comes out last, and EMPTY is passed on with no value instead of
  // being dropped.
  EXPECT_EQ(result.output, "ALPHA=a=b c\nEMPTY=\nZETA=last\n");
  EXPECT_TRUE(result.outcome.waited);
  EXPECT_EQ(result.outcome.status, 0);
  std::string const warnings = captured.text();
  EXPECT_NE(warnings.find("Warning: process::spawn: environment variable 'BAD=NAME'"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("Warning: process::spawn: environment variable 'NUL'"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("Warning: process::spawn: environment variable ''"), std::string::npos) << warnings;
}

TEST(ProcessSpawn, FailedStartGivesNothingAndLeaksNothing)
{
  // The report is the whole text expected on standard error, not just a part of it.
  struct case_t { std::vector<std::string> argv; char const* report; };
  std::vector<case_t> const cases = {
    { { "/nonexistent/program", "x" }, "process::spawn: posix_spawn(\"/nonexistent/program\"): No such file or directory\n" },
    { { "cat" }, "process::spawn: posix_spawn(\"cat\"): No such file or directory\n" }, // no PATH search
    { { "/proc/self" }, "process::spawn: posix_spawn(\"/proc/self\"): Permission denied\n" },
    { { }, "Error: process::spawn: no program to start\n" },
    { { "" }, "Error: process::spawn: no program to start\n" },
  };
  for(auto const& c : cases)
  {
    ks::test::stderr_capture_t captured;
    // Counted once the capture exists, so that any descriptor the capture holds is in both counts.
    size_t const before = open_descriptor_count();
    process::child_t const child = process::spawn(c.argv, { });
    EXPECT_EQ(child.pid, -1);
    EXPECT_EQ(child.in, -1);
    EXPECT_EQ(child.out, -1);
    EXPECT_EQ(child.err, -1);
    EXPECT_EQ(captured.text(), c.report);
    // Pipe ends opened for a child that never ran have to be closed again, or each failed start
    // would use up descriptors.
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

TEST(ProcessSpawn, ChildInheritsNoDescriptorBeyondTheStandardThree)
{
  // Descriptors without close-on-exec, as other code may open them.
  int leaky[2];
  // Plain pipe and dup2 leave close-on-exec unset on the descriptors they make, so a child would
  // inherit all three unless the spawning code closes them.
  ASSERT_EQ(::pipe(leaky), 0);
  // A number far above the others shows whether closing stops after the first few descriptors.
  int const high = ::dup2(leaky[0], 200);
  ASSERT_EQ(high, 200);

  // ls lists its own descriptors: 0, 1, 2 and 3 for the listing itself.
  run_t const result = run({ "/bin/ls", "/proc/self/fd" }, "");
  EXPECT_EQ(result.output, "0\n1\n2\n3\n");

  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(high);
}

TEST(ProcessSpawn, ChildStartsWithDefaultSignalsAndEmptyMask)
{
  // An ignored signal stays ignored across exec, unlike one with a handler, so these two settings
  // would reach the child if nothing reset them.
  struct sigaction ignore = { }, old_usr1 = { }, old_pipe = { };
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  // The mask belongs to the thread, and a child starts with that of the thread which spawned it.
  // With SIGTERM still blocked, a child could not be ended by it in the usual way.
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  // /proc/self is resolved in the child, so grep reads its own status and not that of the test.
  run_t const result = run({ "/bin/grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status" }, "");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  // glibc keeps its two internal signals (32 and 33, for thread cancellation
  // and set-id calls) ignored in a new child; its own start-up takes them over.
  unsigned long long blocked_bits = ~0ull, ignored_bits = ~0ull;
  // Both values start with all bits set, so numbers that were never read cannot pass for an empty
  // mask.
  ASSERT_EQ(std::sscanf(result.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n", &blocked_bits, &ignored_bits), 2) << result.output;
  EXPECT_EQ(blocked_bits, 0u);
  // Bit n - 1 stands for signal n, so signals 32 and 33 are bits 31 and 32. An ignored SIGUSR1,
  // number 10 on common Linux machines, would show as bit 9 and fail the check.
  unsigned long long const glibc_internal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(ignored_bits & ~glibc_internal, 0u) << result.output;
}

TEST(ProcessSpawn, WorksWhileTheStandardDescriptorsOfTheParentAreClosed)
{
  // The pipes then take the numbers 0, 1 and 2 themselves.
  int const saved_in = ::dup(0), saved_out = ::dup(1);
  // The duplicates are the only way back to the original streams, so they must exist before 0 and
  // 1 are closed.
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(0);
  ::close(1);
  // With 0 and 1 free, the ends of a new pipe can already lie on the numbers the child needs for
  // its own streams. Redirecting them one after the other must then not overwrite or close an end
  // that is still to be used.
  process::child_t child = process::spawn({ "/bin/cat" }, { });
  bool const started = child.started();
  // Noted before communicate, which changes the child it is given: the size limit test finds
  // child.out at -1 afterwards.
  int32_t const input_end = child.in;
  std::string output, error;
  process::outcome_t const outcome = process::communicate(child, "through cat\n", output, error);
  // Only now are 0 and 1 free again.
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);

  // An assertion that fails leaves the test at once, so this one waits until the standard
  // descriptors are back.
  ASSERT_TRUE(started);
  // A pipe takes the lowest free numbers. The first one made gets 0 for reading and 1 for writing,
  // and the writing end is the parent's side of the input.
  EXPECT_EQ(input_end, 1) << "the input pipe took the closed numbers";
  EXPECT_EQ(output, "through cat\n");
  EXPECT_EQ(error, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(ProcessIo, ExhaustFdReadsToEndAndCloses)
{
  auto const [read_end, write_end] = process::create_pipe();
  ASSERT_NE(read_end, -1);
  // Close-on-exec on both ends keeps a child started elsewhere at the same moment from holding a
  // copy, which would delay the end of the stream.
  EXPECT_EQ(::fcntl(read_end, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(write_end, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Ten bytes fit into the pipe's buffer, so this write finishes although nobody reads yet.
  ASSERT_EQ(::write(write_end, "some bytes", 10), 10);
  ::close(write_end);

  std::string text = "kept:";
  // This call can return only because the write end is closed: a pipe reports its end when no
  // writer is left. What the text held before is kept and the new bytes are added.
  process::exhaust_fd(read_end, text);
  EXPECT_EQ(text, "kept:some bytes");
  // F_GETFD fails on a descriptor that is no longer open.
  EXPECT_EQ(::fcntl(read_end, F_GETFD), -1);
}

TEST(ProcessIo, LargeStreamsBothWaysAtOnce)
{
  // tee copies its input to both output streams while it still reads; any
  // stream left unserved for long fills its pipe and stalls the child.
  std::string const input = pattern(6 * 1024 * 1024 + 123);
  // timeout would exit with 124 after 60 seconds, so a status of 0 also shows that nothing
  // stalled.
  run_t const result = run({ timeout_command, "60", "/usr/bin/tee", "/dev/stderr" }, input);
  EXPECT_EQ(result.outcome.status, 0);
  EXPECT_EQ(result.output.size(), input.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(result.output == input);
  EXPECT_TRUE(result.error == input);
  EXPECT_EQ(result.outcome.written, input.size());
}

TEST(ProcessIo, ChildThatStopsReadingDoesNotRaiseSigpipe)
{
  std::string const input = pattern(4 * 1024 * 1024);
  // head ends after ten bytes, while 4 MiB is far more than the pipe holds. The rest is therefore
  // still being written when the reading end closes, and the write fails with EPIPE.
  run_t const result = run({ "/usr/bin/head", "-c", "10" }, input);
  EXPECT_EQ(result.output, input.substr(0, 10));
  EXPECT_EQ(result.outcome.status, 0);
  EXPECT_EQ(result.outcome.write_error, EPIPE);
  EXPECT_LT(result.outcome.written, input.size());

  // A write to a pipe without a reader raises SIGPIPE, which by default would end the whole test
  // process. Getting here shows it did not; the two sets show that holding it back left neither a
  // pending signal nor a blocked one.
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE left behind";
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "signal mask restored";
}

// A child that writes without end, on either stream, is killed once it has
// written what the caller takes: the call returns with the first bytes of
// it, input it did not take ends with EPIPE, and the child is reaped. One
// that stays within the limit gives all it wrote.
TEST(ProcessIo, ChildWritingPastTheLimitIsKilledThere)
{
  // This is 3145734, an even number and not a multiple of 4096. Being even, it cuts the "y\n"
  // pairs after a newline, also behind the 100 zero bytes of the third script, and it lies inside
  // a block, so the last piece has to be shortened to fit.
  std::size_t const limit = 3 * 1024 * 1024 + 6;
  struct case_t {
    char const* script;
    bool on_error;
  };
  // exec replaces the shell with yes, so the process that gets killed is the one that writes, not
  // a shell above it.
  case_t const cases[] = {
    { "exec yes", false },
    { "exec yes >&2", true },
    { "head -c 100 /dev/zero; exec yes", false },
  };
  // None of the scripts reads its input, so the pipe fills up and writing can go no further until
  // the child is dead and EPIPE comes back.
  std::string const input = pattern(8 * 1024 * 1024);
  for(case_t const& test : cases)
  {
    auto const start = std::chrono::steady_clock::now();
    run_t result;
    process::child_t child = process::spawn({ "/bin/sh", "-c", test.script }, { });
    ASSERT_TRUE(child.started());
    result.outcome = process::communicate(child, input, result.output, result.error, limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << test.script;
    EXPECT_TRUE(result.outcome.cut_off) << test.script;
    EXPECT_TRUE(result.outcome.waited) << test.script;
    // The status is the raw value from wait, so it is taken apart with the system's macros and not
    // compared with an exit code.
    EXPECT_TRUE(WIFSIGNALED(result.outcome.status) && WTERMSIG(result.outcome.status) == SIGKILL) << test.script;
    EXPECT_EQ(result.outcome.write_error, EPIPE) << test.script;
    std::string const& written = test.on_error ? result.error : result.output;
    EXPECT_EQ(written.size(), limit) << test.script;
    EXPECT_TRUE(written.ends_with("y\ny\n")) << test.script;
    EXPECT_EQ(child.out, -1);
  }

  run_t within;
  // Output of exactly the limit's length still counts as within it, so this child must end by
  // itself with status 0.
  process::child_t child = process::spawn({ "/usr/bin/head", "-c", std::to_string(limit) }, { });
  ASSERT_TRUE(child.started());
  within.outcome = process::communicate(child, input, within.output, within.error, limit);
  EXPECT_FALSE(within.outcome.cut_off);
  EXPECT_EQ(within.outcome.status, 0);
  EXPECT_TRUE(within.output == input.substr(0, limit));
}

// A child still running at the time limit is killed then, whether it waits
// for input, has taken it all or writes on: what it wrote so far stays, and
// it is reaped. One that ends within the limit is left to end.
TEST(ProcessIo, ChildRunningPastTheTimeLimitIsKilledThen)
{
  struct case_t {
    char const* script;
    bool timed_out;
    char const* output;
  };
  // The third script writes to the error stream about every hundredth of a second, so a limit that
  // began afresh with each piece read would never run out. The last one ends after 0.3 seconds,
  // well within the limit.
  case_t const cases[] = {
    { "echo started; exec sleep 30", true, "started\n" },
    { "cat >/dev/null; echo read; exec sleep 30", true, "read\n" },
    { "echo started; while :; do echo more >&2; sleep 0.01; done", true, "started\n" },
    { "sleep 0.3; echo ended", false, "ended\n" },
  };
  for(case_t const& test : cases)
  {
    auto const start = std::chrono::steady_clock::now();
    run_t result;
    process::child_t child = process::spawn({ "/bin/sh", "-c", test.script }, { });
    ASSERT_TRUE(child.started());
    // SIZE_MAX leaves the size practically unlimited, so only the second that is allowed can end
    // the child.
    result.outcome = process::communicate(child, "some input\n", result.output, result.error, SIZE_MAX, std::chrono::seconds(1));
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10)) << test.script;
    EXPECT_EQ(result.outcome.timed_out, test.timed_out) << test.script;
    EXPECT_FALSE(result.outcome.cut_off) << test.script;
    EXPECT_TRUE(result.outcome.waited) << test.script;
    EXPECT_EQ(result.output, test.output) << test.script;
    if(test.timed_out)
    {
      // The 900 milliseconds leave a little room below the limit of one second, yet still catch a
      // child killed at once. The upper bound of ten seconds lies well below the 30 the scripts
      // would sleep.
      EXPECT_GE(took, std::chrono::milliseconds(900)) << test.script;
      EXPECT_TRUE(WIFSIGNALED(result.outcome.status) && WTERMSIG(result.outcome.status) == SIGKILL) << test.script;
    }
    else
      EXPECT_EQ(result.outcome.status, 0) << test.script;
  }
}

// A child that has ended but left something it started holding its output
// (a background job, a daemon that kept its descriptors) does not hold the
// caller until that ends: the outcome comes soon after the child's own end,
// with what it wrote and its status.
TEST(ProcessIo, ChildThatLeftItsOutputOpenIsNotWaitedFor)
{
  struct case_t {
    char const* script;
    int status;
  };
  // The sleeping process keeps a copy of the pipe, so the stream does not end with the shell. In
  // the second script it holds only the error stream, and in the third it has moved to a session
  // of its own. Exit code 3 is 3 << 8 in the raw wait status.
  case_t const cases[] = {
    { "echo answer; sleep 30 &", 0 },
    { "echo answer; sleep 30 >&2 & exit 3", 3 << 8 },
    { "echo answer; setsid sleep 30 <&- &", 0 },
  };
  for(case_t const& test : cases)
  {
    auto const start = std::chrono::steady_clock::now();
    run_t const result = run({ "/bin/sh", "-c", test.script }, "");
    // A caller that waited for the end of the streams would need the full 30 seconds of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << test.script;
    EXPECT_TRUE(result.outcome.waited) << test.script;
    EXPECT_EQ(result.outcome.status, test.status) << test.script;
    EXPECT_EQ(result.output, "answer\n") << test.script;
  }
}

TEST(ProcessExec, ResultsAndReports)
{
  struct case_t { std::vector<char const*> arguments; std::string output; std::string logged; };
  // A child that fails gives no_header_value even if it has written something, as with "partial",
  // which keeps failure apart from a success without output. A wait status holds eight bits of the
  // exit code, so 300 arrives as 300 - 256 = 44. The number logged leaves out the program itself:
  // "-c" and the script make 2. An empty argument ends the list, so echo with "a", "" and "b"
  // prints only "a".
  std::vector<case_t> const cases = {
    { { "/bin/sh", "-c", "printf 'out\\n'; printf 'err\\n' >&2" }, "out\n", "" },
    { { "/bin/sh", "-c", "true" }, "", "" },
    { { "/bin/cat" }, "", "" }, // standard input closed at once
    // The arguments may hold a password or token: only the program and
    // their number are logged.
    { { "/bin/sh", "-c", "echo partial; exit 1" }, no_header_value, "Exit code 1 from ‘/bin/sh’ (2 arguments)" },
    { { "/bin/sh", "-c", "exit 300" }, no_header_value, "Exit code 44 from ‘/bin/sh’ (2 arguments)" },
    { { "/bin/sh", "-c", "kill -TERM $$" }, no_header_value, "Abnormal exit (15) from ‘/bin/sh’ (2 arguments)" },
    { { "/bin/sh", "-c", "kill -KILL $$" }, no_header_value, "Abnormal exit (9) from ‘/bin/sh’ (2 arguments)" },
    { { "/bin/echo", "a", "", "b" }, "a\n", "" },
    { { "/bin/echo", "", "b" }, "\n", "" },
    { { "/no/such/command" }, no_header_value, "" },
  };
  for(auto const& c : cases)
  {
    ks::test::log_capture_t log;
    ks::test::stderr_capture_t quiet;
    std::vector<char const*> rest(c.arguments.begin() + 1, c.arguments.end());
    std::string result;
    // The number of variadic arguments is fixed where the call is written, so each length needs
    // its own call, closed by a null pointer. The default branch passes exactly three, so a row
    // may have at most three arguments after the program.
    switch(rest.size())
    {
      case 0: result = process::exec(c.arguments[0], nullptr); break;
      case 1: result = process::exec(c.arguments[0], rest[0], nullptr); break;
      case 2: result = process::exec(c.arguments[0], rest[0], rest[1], nullptr); break;
      default: result = process::exec(c.arguments[0], rest[0], rest[1], rest[2], nullptr); break;
    }
    EXPECT_EQ(result, c.output) << c.arguments.back();
    // An empty text in the table means that nothing is logged, not that an empty line is.
    std::vector<std::string> const expected_log = c.logged.empty() ? std::vector<std::string>{ } : std::vector<std::string>{ c.logged };
    EXPECT_EQ(log.errors(), expected_log) << c.arguments.back();
  }
}

TEST(ProcessExec, LargeErrorStreamBeforeOutputDoesNotStall)
{
  // A reader that waits for the end of the output before it looks at the
  // error stream would leave this child stuck on a full error pipe.
  std::string const output = process::vexec({ }, timeout_command, { "60", "/bin/sh", "-c",
    "head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; head -c 3000000 /dev/zero >&2" });
  // Only the output stream is returned: with the error stream mixed in, the size would be
  // 11000000.
  EXPECT_EQ(output.size(), 5000000u);
  EXPECT_EQ(output.find_first_not_of('\0'), std::string::npos);
}

TEST(ProcessExec, UsesTheProcessWideEnvironment)
{
  // Bound as a reference, because the next line compares addresses to show that each call gives
  // the same object and not a fresh copy.
  process::environment_t const& environment = vez::rw_environment();
  EXPECT_EQ(&environment, &vez::rw_environment());
  std::string expected;
  for(auto const& [name, value] : environment)
    expected += name + "=" + value + "\n";
  // env prints its variables in the order it received them. The text built above can match only
  // because the child gets them in the order of the map.
  EXPECT_EQ(process::exec("/usr/bin/env", nullptr), expected);
}

// Gives the script tests a way to tell whether a file was replaced; inode 0 stands for a file that
// could not be examined.
struct RunCommand : testing::Test
{
  static ino_t inode(std::string const& file)
  {
    struct stat status = { };
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
  }
};

TEST_F(RunCommand, ScriptFileIsNamedByDigestAndWrittenOnce)
{
  std::string const name = process::script_path("abc");
  // The name is derived from the text alone, so equal scripts share one file and a changed script
  // gets another. XDG_CACHE_HOME has to be set here, since a null pointer cannot be joined to a
  // string.
  EXPECT_EQ(name, ::getenv("XDG_CACHE_HOME") + std::string("/Kestrion/Scripts/A9993E364706816ABA3E25717850C26C9CD0D89D"));

  // One script covers all four routes: a variable, standard input, the error stream and an exit
  // code other than 0.
  std::string const script = "#!/bin/sh\necho \"$GREETING, $(cat)\"\necho to-error >&2\nexit 3\n";
  std::string const file = process::script_path(script);
  // The first round has to save the script and the second finds it there; both must give the same
  // result. The old texts show that the results replace what the strings held and are not added to
  // it.
  for(int round = 0; round < 2; ++round)
  {
    std::string output = "old output", error = "old error";
    EXPECT_FALSE(old_run_command({ { "GREETING", "hello" } }, script, "world", output, error));
    EXPECT_EQ(output, "hello, world\n");
    EXPECT_EQ(error, "to-error\n");
  }
  struct stat status = { };
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask takes in the set-id and sticky bits too, so nothing beyond full rights for the owner
  // may be set.
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // A file put in place of the old one would have a new inode number, so an equal number means the
  // saved script was kept.
  ino_t const first = inode(file);
  std::string output, error;
  EXPECT_FALSE(old_run_command({ }, script, "", output, error));
  EXPECT_EQ(inode(file), first) << "an executable script file is not written again";
}

TEST_F(RunCommand, ExitStatusDecides)
{
  struct case_t { char const* script; bool success; char const* output; };
  // The text written before a failure is still handed back, even when the script is killed by a
  // signal.
  std::vector<case_t> const cases = {
    { "#!/bin/sh\nprintf done\n", true, "done" },
    { "#!/bin/sh\n", true, "" },
    { "#!/bin/sh\nexit 1\n", false, "" },
    { "#!/bin/sh\nprintf before; kill -KILL $$\n", false, "before" },
  };
  for(auto const& c : cases)
  {
    std::string output, error;
    EXPECT_EQ(old_run_command({ }, c.script, "", output, error), c.success) << c.script;
    EXPECT_EQ(output, c.output) << c.script;
  }
}

TEST_F(RunCommand, EmptyInputClosesStandardInputAtOnce)
{
  // With the input left open, cat would run until the time limit (exit 124).
  std::string output = "x", error = "y";
  EXPECT_TRUE(old_run_command({ }, "#!/bin/sh\nexec /usr/bin/timeout 30 /bin/cat\n", "", output, error));
  EXPECT_EQ(output, "");
  EXPECT_EQ(error, "");
}

TEST_F(RunCommand, LargeInputAndBothOutputsAtOnce)
{
  std::string const input = pattern(5 * 1024 * 1024 + 17);
  std::string output, error;
  ks::test::stderr_capture_t quiet;
  EXPECT_TRUE(old_run_command({ }, "#!/bin/sh\nexec /usr/bin/timeout 60 /usr/bin/tee /dev/stderr\n", input, output, error));
  EXPECT_TRUE(output == input);
  EXPECT_TRUE(error == input);
  // Nothing may appear on the test's own error stream: the script's error text belongs in the
  // string, and input taken in full gives no warning.
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(RunCommand, ScriptThatCannotStartGivesEmptyTexts)
{
  ks::test::stderr_capture_t captured;
  std::string output = "stale", error = "stale";
  // Without a first line naming the interpreter the file cannot be started.
  EXPECT_FALSE(old_run_command({ }, "echo no interpreter\n", "input", output, error));
  EXPECT_EQ(output, "");
  EXPECT_EQ(error, "");
  // A shell would run such a file itself, but here the system's refusal is expected to be reported
  // as it is.
  EXPECT_NE(captured.text().find("Exec format error"), std::string::npos) << captured.text();
}

TEST_F(RunCommand, ReportsInputTheScriptDidNotTake)
{
  ks::test::stderr_capture_t captured;
  std::string const input = pattern(2 * 1024 * 1024);
  std::string output, error;
  // The exit status alone decides, so input left over does not turn the success of head into a
  // failure.
  EXPECT_TRUE(old_run_command({ }, "#!/bin/sh\nexec /usr/bin/head -c 4\n", input, output, error));
  EXPECT_EQ(output, input.substr(0, 4));
  std::string const report = captured.text();
  // Timing decides which report appears. If some bytes went out before head ended, their number is
  // given out of 2 * 1024 * 1024 = 2097152; if head was gone before the first write, there is only
  // the error, number 32, which is EPIPE on Linux.
  bool const partly = report.rfind("Warning: Wrote ", 0) == 0 && report.find(" bytes of 2097152.\n") != std::string::npos;
  bool const nothing = report == "Warning: Failed writing (32).\nwrite: Broken pipe\n";
  EXPECT_TRUE(partly || nothing) << report;
}

TEST_F(RunCommand, ScriptThatCannotBeSavedIsReportedAndFails)
{
  char const* const previous = ::getenv("XDG_CACHE_HOME");
  // Copied before setenv replaces the variable, since the pointer from getenv may not outlast
  // that. /dev/null is no folder, so nothing can be created below it, whatever rights the user
  // has.
  std::string const saved = previous ? previous : "";
  ::setenv("XDG_CACHE_HOME", "/dev/null/cache", 1);
  ks::test::stderr_capture_t captured;
  std::string output = "stale", error = "stale";
  EXPECT_FALSE(old_run_command({ }, "#!/bin/sh\n", "", output, error));
  EXPECT_EQ(output, "");
  EXPECT_EQ(error, "");
  EXPECT_NE(captured.text().find("Error: "), std::string::npos) << captured.text();
  ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
}

// A saved script is run only when it is sound; anything else found under its
// name (other text, a file others may write, a link) is written afresh.
TEST_F(RunCommand, SavedScriptsAreCheckedBeforeTheyRun)
{
  std::string const script = "#!/bin/sh\nprintf genuine\n";
  std::string const file = process::script_path(script);
  std::string output, error;
  // Saves the sound file that the cases below then change, so there is no point in going on if it
  // fails.
  ASSERT_TRUE(old_run_command({ }, script, "", output, error));

  // "planted" has as many letters as "genuine", so the two scripts are equally long and a
  // comparison of sizes would not tell them apart.
  std::string const planted = "#!/bin/sh\nprintf planted\n";
  std::string const elsewhere = file + ".elsewhere";
  ks::test::write_file(elsewhere, planted);
  ::chmod(elsewhere.c_str(), 0700);
  // Each case spoils one thing and leaves the rest in order: the two that change the text set the
  // mode back to 0700. They run one after the other on the same file, so each relies on the run
  // before it having repaired that file. ASSERT_EQ leaves only the lambda it stands in, which has
  // to return void for that.
  struct { char const* what; std::function<void()> tamper; } const cases[] = {
    { "other text", [&]{ ks::test::write_file(file, "#!/bin/sh\nprintf planted; true\n"); ::chmod(file.c_str(), 0700); } },
    { "other text of the same length", [&]{ ks::test::write_file(file, "#!/bin/sh\nprintf planted\n"); ::chmod(file.c_str(), 0700); } },
    { "writable by the group", [&]{ ::chmod(file.c_str(), 0770); } },
    { "writable by everyone", [&]{ ::chmod(file.c_str(), 0702); } },
    { "not executable", [&]{ ::chmod(file.c_str(), 0600); } },
    { "a link", [&]{ ::unlink(file.c_str()); ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0); } },
  };
  for(auto const& c : cases)
  {
    c.tamper();
    // Cleared so that "genuine" from the run before cannot pass for the result of this one.
    output.clear();
    EXPECT_TRUE(old_run_command({ }, script, "", output, error)) << c.what;
    EXPECT_EQ(output, "genuine") << c.what;
    struct stat st = { };
    // lstat looks at the name itself. stat would follow a link that had been left in place and
    // report the regular file behind it, also with mode 0700.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
  }
  EXPECT_EQ(ks::test::read_file(elsewhere), planted) << "a link is replaced, never written through";

  // The folder is closed to others again before anything in it runs.
  std::string const folder = file.substr(0, file.rfind('/'));
  ::chmod(folder.c_str(), 0777);
  // Anyone who may write to the folder could exchange a file in it whatever the file's own mode,
  // so the folder's rights matter as well.
  EXPECT_TRUE(old_run_command({ }, script, "", output, error));
  struct stat st = { };
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RunCommand, WarnsAboutVariablesBeyondTheArgumentSpace)
{
  // The size counts the name and the value, so the value gets 4 characters less for "HUGE". The
  // two sizes lie on either side of the limit: with the '=' and the closing null byte, the larger
  // one comes to 1048576 bytes. Only the warning is checked, not whether the script ran.
  for(size_t const size : { size_t(1048573), size_t(1048574) })
  {
    ks::test::stderr_capture_t captured;
    std::string output, error;
    old_run_command({ { "HUGE", std::string(size - 4, 'v') } }, "#!/bin/sh\n", "", output, error);
    bool const warned = captured.text().find("*** variable exceeds ARG_MAX: HUGE\n") != std::string::npos;
    EXPECT_EQ(warned, size >= 1048574) << size;
  }
}

} // namespace
