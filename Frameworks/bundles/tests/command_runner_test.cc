#include <bundles/command_runner.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/process_environment.h>
#include <foundation/run_command.h>
#include <foundation/text.h>
#include <platform/dispatch_queue.h>
#include <platform/main_loop.h>
#include <platform/main_loop_driver.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Records every call in order; feeds `input` when the command takes input.
struct recorder_t : command::delegate_t {
  std::vector<std::string> calls;
  std::string input;
  process::environment_t added;
  std::string output, error;
  int exit_code = 0;
  bool wrote = false;

  ng::ranges_t write_unit_to_fd(int fd, input::type, input::type, input_format::type, scope::selector_t const&,
    process::environment_t& environment, bool* was_selection) override
  {
    wrote = true;
    for(auto const& entry : added)
      environment.insert(entry);
    *was_selection = true;
    command::write_input(fd, input);
    return { { 0, input.size() } };
  }
  void accept_result(std::string const& text, output::type type, output_format::type, output_caret::type,
    ng::ranges_t const& ranges, process::environment_t const&) override
  {
    output = text;
    calls.push_back("result " + std::to_string(type));
    EXPECT_EQ(ranges, wrote ? (ng::ranges_t{ { 0, input.size() } }) : ng::ranges_t());
  }
  void show_error(bundle_command_t const&, int code, std::string const& text, std::string const& error_text) override
  {
    exit_code = code;
    output = text;
    error = error_text;
    calls.push_back("error " + std::to_string(code));
  }
  void done() override { calls.push_back("done"); }
  bool finished() const { return !calls.empty() && calls.back() == "done"; }
};

bundle_command_t script(std::string text, output::type out = output::raw, input::type in = input::raw)
{
  bundle_command_t command;
  command.name = "Test Command";
  command.command = std::move(text);
  command.output = out;
  command.input = in;
  return command;
}

// A runner of the script `text` named `name` (raw output, no input), not
// launched yet.
std::shared_ptr<command::runner_t> named_runner(std::string const& name, std::string const& text,
                                                std::shared_ptr<recorder_t> const& delegate)
{
  bundle_command_t command = script(text, output::raw, input::none);
  command.name = name;
  return command::runner_t::create(command, {}, no_header_value, delegate);
}

// Runs the command to its end: synchronously (launch and wait) or through
// the default mode of the main loop.
std::shared_ptr<recorder_t> run(bundle_command_t const& command, bool wait_mode = true, process::environment_t environment = {},
  std::string input = "", process::environment_t added = {})
{
  auto delegate = std::make_shared<recorder_t>();
  delegate->input = std::move(input);
  delegate->added = std::move(added);
  auto runner = command::runner_t::create(command, environment, no_header_value, delegate);
  runner->launch(wait_mode);
  if(wait_mode)
    runner->wait();
  else
    EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return delegate->finished(); }, 30s));
  EXPECT_TRUE(delegate->finished());
  EXPECT_EQ(runner->pid(), -1);
  return delegate;
}

} // namespace

TEST(CommandRunner, ExitCodesDecideWhatTheDelegateHears)
{
  struct row_t {
    std::string exit;
    output::type output;
    std::vector<std::string> calls;
  };
  std::vector<row_t> const rows = {
    { "0", output::raw, { "result 0", "done" } },
    { "0", output::actions, { "result 3", "done" } },
    { "201", output::html, { "result 2", "done" } },
    { "200", output::raw, { "done" } },
    { "0", output::discard, { "done" } },
    { "1", output::raw, { "error 1", "done" } },
    { "2", output::discard, { "error 2", "done" } },
    { "199", output::raw, { "error 199", "done" } },
    { "202", output::raw, { "error 202", "done" } },
    { "255", output::raw, { "error 255", "done" } },
  };
  for(bool wait_mode : { true, false })
  {
    for(row_t const& row : rows)
    {
      auto const delegate = run(script("#!/bin/sh\ncat\nprintf e >&2\nexit " + row.exit + "\n", row.output), wait_mode, {}, "in");
      EXPECT_EQ(delegate->calls, row.calls) << row.exit << " " << wait_mode;
      if(delegate->calls.size() == 2)
        EXPECT_EQ(delegate->output, "in");
      if(row.calls.front().starts_with("error"))
        EXPECT_EQ(delegate->error, "e");
    }
  }
}

TEST(CommandRunner, TheChildGetsItsEnvironmentAndNothingBeyondIt)
{
  ks::test::log_capture_t log;
  std::string const huge(1 << 20, 'x');
  auto const delegate = run(script("#!/bin/sh\nprintf '%s|%s|%s|%s' \"$KS_GIVEN\" \"$KS_ADDED\" \"$KS_HUGE\" \"${HOME-unset}\"\n"),
    true, { { "KS_GIVEN", "given value" }, { "KS_HUGE", huge } }, "", { { "KS_ADDED", "from the delegate" } });
  EXPECT_EQ(delegate->output, "given value|from the delegate|(truncated)|unset");
  EXPECT_EQ(log.errors(), std::vector<std::string>{ "Variable exceeds ARG_MAX: KS_HUGE" });
}

TEST(CommandRunner, LargeInputAndOutputFlowBothWaysAtOnce)
{
  std::string input;
  for(int i = 0; input.size() < 6 * 1024 * 1024; ++i)
    input += "line " + std::to_string(i) + "\n";
  // Output and error are written while input is still coming in.
  auto const delegate = run(script("#!/bin/sh\ntee /dev/stderr\n"), false, {}, input);
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{ "result 0", "done" }));
  EXPECT_EQ(delegate->output.size(), input.size());
  EXPECT_TRUE(delegate->output == input);

  // A command that takes no input finds its standard input closed at once
  // and is never asked to write.
  auto const no_input = run(script("#!/bin/sh\ncat\necho end\n", output::raw, input::none));
  EXPECT_FALSE(no_input->wrote);
  EXPECT_EQ(no_input->output, "end\n");

  // A command that stops reading ends the writing without a SIGPIPE for us.
  auto const early = run(script("#!/bin/sh\nhead -c 10\n"), true, {}, input);
  EXPECT_EQ(early->output, input.substr(0, 10));
}

// A crash is not success: what the command printed before it is handed over
// as a failure, never as an answer.
TEST(CommandRunner, AChildEndedByASignalIsAFailureWithItsOutput)
{
  ks::test::log_capture_t log;
  for(bool wait_mode : { true, false })
  {
    auto const delegate = run(script("#!/bin/sh\nprintf partial\nprintf oops >&2\nkill -9 $$\n"), wait_mode);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{ "error 137", "done" }));
    EXPECT_EQ(delegate->output, "partial");
    EXPECT_EQ(delegate->error, "oops");
  }
  auto const terminated = run(script("#!/bin/sh\nkill -TERM $$\n"));
  EXPECT_EQ(terminated->calls, (std::vector<std::string>{ "error 143", "done" }));
  EXPECT_EQ(log.errors(), (std::vector<std::string>{ "Process terminated after receiving Killed",
    "Process terminated after receiving Killed", "Process terminated after receiving Terminated" }));
}

TEST(CommandRunner, AChildThatCannotStartStillReportsItsErrorAndDone)
{
  struct row_t {
    char const* what;
    std::function<std::shared_ptr<command::runner_t>(std::shared_ptr<recorder_t>)> create;
  };
  std::vector<row_t> const rows = {
    { "a script without an interpreter line", [](auto delegate) {
       return command::runner_t::create(script("echo no interpreter\n"), {}, no_header_value, delegate); } },
    { "a missing program", [](auto delegate) {
       return command::runner_t::create(script(""), { "/nonexistent/program" }, {}, no_header_value, delegate); } },
  };
  for(bool wait_mode : { true, false })
  {
    for(row_t const& row : rows)
    {
      auto delegate = std::make_shared<recorder_t>();
      auto runner = row.create(delegate);
      EXPECT_FALSE(runner->launch(wait_mode)) << row.what;
      runner.reset(); // the run keeps itself alive
      if(wait_mode)
        EXPECT_TRUE(delegate->calls.empty()) << "delivered only in the private mode";
      // Delivered in its mode, as any outcome.
      EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] {
        vez::dispatch::main_loop::run_once(1ms, command::wait_loop_mode);
        return delegate->finished();
      }, 10s)) << row.what;
      EXPECT_EQ(delegate->calls, (std::vector<std::string>{ "error -1", "done" })) << row.what;
      EXPECT_NE(delegate->error.find("Cannot start ‘Test Command’"), std::string::npos) << delegate->error;
    }
  }
}

TEST(CommandRunner, ScriptsAreCachedByTheirTextAndNameTheCommandInTheirOutput)
{
  std::string const text = "#!/bin/sh\necho \"I am $0\" >&2\nexit 3\n";
  auto const first = run(script(text));
  EXPECT_EQ(first->error, "I am Test Command\n");
  std::string const file = process::script_path(text);
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0700u);
  run(script(text));
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same text runs the same file";
}

// Someone who can write the cache folder must not get a file of theirs run.
TEST(CommandRunner, ACachedScriptRunsOnlyWhenItPassesTheChecks)
{
  std::string const text = "#!/bin/sh\necho genuine\n";
  std::string const file = process::script_path(text);
  path::make_dir(path::parent(file));
  struct row_t {
    char const* what;
    std::string content;
    mode_t mode;
    int owner = -1;
  };
  std::vector<row_t> rows = {
    { "another text under the name", "#!/bin/sh\necho placed\n", 0700 },
    { "the same length, other text", "#!/bin/sh\necho placed!\n", 0700 },
    { "the text, writable by everyone", text, 0777 },
    { "the text, writable by the group", text, 0770 },
  };
  // Only root can give a file away.
  if(::geteuid() == 0)
    rows.push_back({ "the text, owned by someone else", text, 0700, 4242 });
  for(row_t const& row : rows)
  {
    ::unlink(file.c_str());
    std::ofstream(file) << row.content;
    ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
    if(row.owner != -1)
      ASSERT_EQ(::chown(file.c_str(), row.owner, row.owner), 0);
    auto const delegate = run(script(text));
    EXPECT_EQ(delegate->output, "genuine\n") << row.what;
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << row.what;
    EXPECT_EQ(st.st_uid, ::geteuid()) << row.what;
  }
}

TEST(CommandRunner, EachChildLeadsItsOwnGroupWithOnlyDescriptorsZeroToTwo)
{
  // A descriptor of ours without close-on-exec.
  int const fd = ::open("/dev/null", O_RDONLY);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(::dup2(fd, 37), 37);
  std::string const directory = ks::test::make_temp_dir();
  auto const delegate = run(script("#!/bin/sh\n"
    "set -- $(cat /proc/$$/stat)\n"
    "test $5 = $$ && echo leader\n"
    "test -e /proc/$$/fd/37 && echo leaked || echo closed\n"
    "test \"$(readlink /proc/$$/cwd)\" = \"$PWD\" && echo \"$PWD\"\n"),
    true);
  ::close(37);
  ::close(fd);
  std::vector<std::string> const lines = text::split(delegate->output, "\n");
  ASSERT_GE(lines.size(), 2u) << delegate->output;
  EXPECT_EQ(lines[0], "leader");
  EXPECT_EQ(lines[1], "closed");

  auto in_folder = std::make_shared<recorder_t>();
  auto runner = command::runner_t::create(script("#!/bin/sh\npwd\n"), {}, directory, in_folder);
  runner->launch(true);
  runner->wait();
  EXPECT_EQ(in_folder->output, path::resolve(directory) + "\n");
  ks::test::remove_tree(directory);
}

TEST(CommandRunner, TheSynchronousWaitTurnsOnlyItsPrivateMode)
{
  bool other_work_ran = false;
  vez::dispatch::main_queue().async([&] { other_work_ran = true; });
  auto delegate = std::make_shared<recorder_t>();
  auto runner = command::runner_t::create(script("#!/bin/sh\nsleep 0.2\necho waited\n"), {}, no_header_value, delegate);
  runner->launch(true);
  runner->wait();
  EXPECT_EQ(delegate->output, "waited\n");
  EXPECT_FALSE(other_work_ran);
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return other_work_ran; }, 5s));
}

// How often the main loop slept while a driver of the interface's kind was
// installed.
class counting_driver_t : public vez::dispatch::main_loop_driver_t {
public:
  std::atomic<int> waits{ 0 };
  void wake() override { _inner->wake(); }
  void wait(std::span<pollfd> fds, std::optional<std::chrono::nanoseconds> timeout) override
  {
    ++waits;
    _inner->wait(fds, timeout);
  }

private:
  std::unique_ptr<vez::dispatch::main_loop_driver_t> _inner = vez::dispatch::make_poll_driver();
};

// An outside program run to its end on the main thread (gpg decrypting a
// message being shown) leaves the loop's driver turning, so that the
// windows of the interface go on drawing, but in a mode of its own: what
// was posted to the main queue runs only after the run is over. Elsewhere
// the run blocks its thread as before.
TEST(CommandRunner, AProgramRunToItsEndOnTheMainThreadTurnsOnlyAPrivateMode)
{
  auto owned = std::make_unique<counting_driver_t>();
  counting_driver_t* const driver = owned.get();
  auto previous = vez::dispatch::main_loop::set_driver(std::move(owned));
  vez::dispatch::main_loop::run_ready(); // the wake-up of the installation

  bool other_work_ran = false;
  vez::dispatch::main_queue().async([&] { other_work_ran = true; });
  std::string output, error;
  EXPECT_TRUE(command::run_synchronously({ "/bin/sh", "-c", "sleep 0.5; echo waited; echo noted >&2" }, {}, "", output, error));
  EXPECT_EQ(output, "waited\n");
  EXPECT_EQ(error, "noted\n");
  EXPECT_GT(driver->waits.load(), 0);
  EXPECT_FALSE(other_work_ran);
  vez::dispatch::main_loop::set_driver(std::move(previous));
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return other_work_ran; }, 5s));

  std::string worker_output, worker_error;
  bool worker_succeeded = false;
  std::thread([&] {
    worker_succeeded = command::run_synchronously({ "/bin/sh", "-c", "echo off the main thread; exit 3" }, {}, "",
      worker_output, worker_error);
  }).join();
  EXPECT_FALSE(worker_succeeded);
  EXPECT_EQ(worker_output, "off the main thread\n");
}

// A command that never finishes, or writes without end, is ended: the
// synchronous wait returns, the program's memory stays bounded, and the
// delegate hears a failure that says why, with what the child had written.
TEST(CommandRunner, ACommandThatHangsOrWritesWithoutEndIsEnded)
{
  struct case_t {
    char const* name;
    std::string script;
    std::chrono::milliseconds limit;
    char const* reason;
  };
  std::vector<case_t> const cases{
    // The sleep is a child of the script, in its process group.
    { "hangs", "#!/bin/sh\necho started\nsleep 600\necho finished\n", 1s, "was still running after 1 seconds and was ended" },
    { "ignores TERM", "#!/bin/sh\ntrap '' TERM\necho started\nsleep 600\n", 1s, "was still running after 1 seconds" },
    { "writes", "#!/bin/sh\necho started\nexec yes\n", 600s, "wrote more than 64 MiB and was ended" },
    { "writes errors", "#!/bin/sh\necho started\nexec yes >&2\n", 600s, "wrote more than 64 MiB and was ended" },
  };
  for(case_t const& test : cases)
  {
    auto delegate = std::make_shared<recorder_t>();
    auto runner = named_runner(test.name, test.script, delegate);
    ASSERT_TRUE(runner->launch(true)) << test.name;
    auto const start = std::chrono::steady_clock::now();
    runner->wait(test.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << test.name;
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{ "error " + std::to_string(128 + SIGKILL), "done" })) << test.name;
    EXPECT_TRUE(delegate->output.starts_with("started\n")) << test.name;
    EXPECT_LE(delegate->output.size(), command::max_output_size) << test.name;
    EXPECT_LE(delegate->error.size(), command::max_output_size + 200) << test.name;
    EXPECT_NE(delegate->error.find(test.reason), std::string::npos) << test.name << ": " << delegate->error.substr(0, 200);
    EXPECT_EQ(runner->pid(), -1);
  }
}

// An outside program (gpg unpacking a message) may write far more than a
// script, but not without end: it is ended at its own limit, and a
// synchronous run then gives nothing of what it wrote, on either stream.
TEST(CommandRunner, AnOutsideProgramWritingWithoutEndIsEndedAtItsLimit)
{
  bundle_command_t command = script("", output::raw, input::none);
  command.name = "Writer";
  auto delegate = std::make_shared<recorder_t>();
  auto runner = command::runner_t::create(command, { "/usr/bin/yes" }, {}, no_header_value, delegate);
  ASSERT_TRUE(runner->launch(true));
  runner->wait(600s);
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{ "error " + std::to_string(128 + SIGKILL), "done" }));
  EXPECT_TRUE(runner->was_ended());
  EXPECT_GT(delegate->output.size(), command::max_output_size);
  EXPECT_LE(delegate->output.size(), command::max_program_output_size);
  EXPECT_NE(delegate->error.find("‘Writer’ wrote more than 256 MiB and was ended"), std::string::npos) << delegate->error.substr(0, 200);
  delegate.reset();

  struct case_t {
    char const* script;
    bool succeeds;
    char const* output;
  };
  case_t const cases[] = {
    { "echo partial; exec yes", false, "" },
    { "echo partial; exec yes >&2", false, "" },
    { "head -c 1048576 /dev/zero | tr '\\0' y; echo done", true, nullptr },
  };
  for(case_t const& c : cases)
  {
    std::string output = "old", error = "old";
    ks::test::stderr_capture_t captured;
    bool const succeeded = command::run_synchronously({ "/bin/sh", "-c", c.script }, {}, "", output, error, 1100000);
    EXPECT_EQ(succeeded, c.succeeds) << c.script;
    if(c.output)
    {
      EXPECT_EQ(output, c.output) << c.script;
      EXPECT_EQ(error, "") << c.script;
      EXPECT_NE(captured.text().find("Error: ‘/bin/sh’ wrote more than 1 MiB and was ended\n"), std::string::npos) << captured.text();
    }
    else
    {
      EXPECT_EQ(output, std::string(1 << 20, 'y') + "done\n") << c.script;
      EXPECT_EQ(captured.text(), "");
    }
  }
}

// Something the command started outside its group may hold its output
// open: the wait still returns, shortly after the limit.
TEST(CommandRunner, TheWaitReturnsWhenTheOutputStaysOpen)
{
  auto delegate = std::make_shared<recorder_t>();
  bundle_command_t const command = script("#!/bin/sh\necho started\nsetsid sleep 30 &\nsleep 600\n", output::raw, input::none);
  auto runner = command::runner_t::create(command, {}, no_header_value, delegate);
  ASSERT_TRUE(runner->launch(true));
  auto const start = std::chrono::steady_clock::now();
  runner->wait(1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(delegate->finished());
  ASSERT_FALSE(delegate->calls.empty());
  EXPECT_TRUE(delegate->calls.front().starts_with("error")) << delegate->calls.front();
  EXPECT_NE(delegate->error.find("left its output open after it was ended"), std::string::npos) << delegate->error;
}

// A command that has ended but left something it started (in its group or
// outside it) holding its output is not waited for to its time limit: the
// wait returns soon after the command's own end with what it wrote and its
// exit code.
TEST(CommandRunner, ACommandThatEndedIsNotHeldByWhatItLeftRunning)
{
  struct case_t {
    char const* name;
    std::string script;
    std::string expected_call;
  };
  std::vector<case_t> const cases{
    { "background in its group", "#!/bin/sh\necho answer\nsleep 30 &\nexit 0\n", "result " + std::to_string(output::raw) },
    { "background on error", "#!/bin/sh\necho answer\nsleep 30 >&2 &\nexit 3\n", "error 3" },
    { "own session", "#!/bin/sh\necho answer\nsetsid sleep 30 &\n", "result " + std::to_string(output::raw) },
  };
  for(case_t const& test : cases)
  {
    auto delegate = std::make_shared<recorder_t>();
    auto runner = named_runner(test.name, test.script, delegate);
    ASSERT_TRUE(runner->launch(true)) << test.name;
    auto const start = std::chrono::steady_clock::now();
    runner->wait(40s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << test.name;
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{ test.expected_call, "done" })) << test.name;
    EXPECT_EQ(delegate->output, "answer\n") << test.name;
    EXPECT_EQ(runner->pid(), -1) << test.name;
  }
}

// A command run in the background with a time limit (a display filter) that
// never finishes is ended when the limit passes; its delegate hears a
// failure that says why, and one that ended in time but left its output
// open gives its own outcome.
TEST(CommandRunner, ABackgroundRunWithALimitIsEndedWhenItPasses)
{
  struct case_t {
    char const* name;
    std::string script;
    std::string expected_call;
    char const* reason; // in the error text, or nothing
  };
  std::vector<case_t> const cases{
    { "hangs", "#!/bin/sh\necho started\nsleep 600\n", "error " + std::to_string(128 + SIGKILL), "was still running after 1 seconds and was ended" },
    { "holds its output", "#!/bin/sh\necho started\nsetsid sleep 30 &\nsleep 600\n", "error -1", "left its output open after it was ended" },
    { "left a job", "#!/bin/sh\necho started\nsleep 30 &\nexit 0\n", "result " + std::to_string(output::raw), nullptr },
  };
  for(case_t const& test : cases)
  {
    auto delegate = std::make_shared<recorder_t>();
    auto runner = named_runner(test.name, test.script, delegate);
    ASSERT_TRUE(runner->launch(false)) << test.name;
    runner->end_after(1s);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return delegate->finished(); }, 25s)) << test.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << test.name;
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{ test.expected_call, "done" })) << test.name;
    EXPECT_EQ(delegate->output, "started\n") << test.name;
    if(test.reason)
      EXPECT_NE(delegate->error.find(test.reason), std::string::npos) << test.name << ": " << delegate->error;
    EXPECT_EQ(runner->pid(), -1) << test.name;
  }
}

// What a command left running may go on writing on the output it holds
// after the outcome was delivered: it is read and dropped, so the job is
// never stopped for good on a full pipe.
TEST(CommandRunner, WhatACommandLeftRunningCanWriteAfterItsOutcome)
{
  std::string const folder = ks::test::make_temp_dir();
  std::string const marker = path::join(folder, "finished");
  struct case_t {
    char const* name;
    char const* stream;
  };
  case_t const cases[] = { { "output", "" }, { "errors", " >&2" } };
  for(case_t const& test : cases)
  {
    path::remove(marker);
    auto delegate = std::make_shared<recorder_t>();
    bundle_command_t const command = script("#!/bin/sh\necho answer\n( sleep 2; head -c 4000000 /dev/zero" + std::string(test.stream)
      + "; echo finished > '" + marker + "' ) &\nexit 0\n", output::raw, input::none);
    auto runner = command::runner_t::create(command, {}, no_header_value, delegate);
    ASSERT_TRUE(runner->launch(true)) << test.name;
    runner->wait(40s);
    EXPECT_EQ(delegate->output, "answer\n") << test.name;
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while(path::content(marker) != "finished\n" && std::chrono::steady_clock::now() < deadline)
      ::usleep(50000);
    EXPECT_EQ(path::content(marker), "finished\n") << test.name;
  }
  ks::test::remove_tree(folder);
}

// An outside editor may hold the user's text: quitting never kills a command.
TEST(CommandRunner, CommandsOutliveTheProgramThatStartedThem)
{
  std::string const folder = ks::test::make_temp_dir();
  std::string const marker = path::join(folder, "outlived");
  std::string output, error;
  ASSERT_TRUE(command::run_synchronously({ ks::test::build_path("Frameworks/bundles/bundles_runner_quit_helper"), marker },
    vez::rw_environment(), "", output, error)) << error;
  EXPECT_EQ(output, "launched\n");
  // The shell makes the file before it writes into it: wait for the text.
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return path::content(marker) == "outlived\n"; }, 10s))
    << path::content(marker);
  ks::test::remove_tree(folder);
}
