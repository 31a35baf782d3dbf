/*
 * Makes the key and certificate files for TLS tests by running openssl, and holds the program
 * runner this needs. The first test_certificates() call runs make() under a mutex; later calls get
 * the same object or the same failure text. make() works through run_program(), which forks, execs
 * and waits, and learns over a pipe why a child could not run its program. A GoogleTest
 * environment removes the folder after the tests, so the returned pointer must not be used past
 * that point.
 */
#include "certificates.h"

#include "exec_strings.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

// Guards the three variables below. test_certificates() holds it through the whole openssl run, so
// a second thread waits for the result instead of starting its own.
std::mutex mutex;
std::unique_ptr<test_certificates_t> made;
std::string made_failure;
bool attempted = false;

class certificates_environment_t : public testing::Environment {
public:
  void TearDown() override
  {
    std::lock_guard<std::mutex> lock(mutex);
    if(made)
      remove_tree(made->folder);
    made.reset();
  }
};

// GoogleTest owns the object from here on. Registering it during static initialization puts it in
// place before RUN_ALL_TESTS, as the call requires.
[[maybe_unused]] testing::Environment* const certificates_environment_registered = testing::AddGlobalTestEnvironment(new certificates_environment_t);

bool make(test_certificates_t& certificates)
{
  std::string pattern = "/tmp/ks-certificates-XXXXXX";
  if(!::mkdtemp(pattern.data()))
    return false;
  ::chmod(pattern.c_str(), 0755);
  // Stored before the first openssl step, so that test_certificates() finds the folder to remove
  // when a later step fails.
  std::string const folder = certificates.folder = pattern;
  std::string const openssl = "/usr/bin/openssl";
  certificates.ca_file = folder + "/ca.pem";
  std::string const ca_key = folder + "/ca.key";
  if(!run_program({ openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", certificates.ca_file, "-days", "2", "-subj", "/CN=Kestrion Test CA" }))
    return false;

  // Makes a key and a signing request, then has the CA sign it. The host names go in through the
  // extension file at signing, because openssl x509 -req does not take them over from the request
  // by itself.
  auto issue = [&](std::string const& name, std::string const& alt_names, std::string& certificate, std::string& key) {
    key = folder + "/" + name + ".key";
    certificate = folder + "/" + name + ".pem";
    std::string const extensions = folder + "/" + name + ".ext";
    // The temporary stream is closed at the end of this statement, before openssl reads the file.
    std::ofstream(extensions) << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\n"
                              << "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    bool const ok = run_program({ openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key, "-out", folder + "/" + name + ".csr", "-subj", "/CN=" + name })
      && run_program({ openssl, "x509", "-req", "-in", folder + "/" + name + ".csr", "-CA", certificates.ca_file, "-CAkey",
        ca_key, "-CAcreateserial", "-out", certificate, "-days", "2", "-extfile", extensions });
    ::chmod(key.c_str(), 0644);
    return ok;
  };
  if(!issue("localhost", "DNS:localhost,IP:127.0.0.1", certificates.localhost_certificate, certificates.localhost_key)
    || !issue("other.example", "DNS:other.example", certificates.other_certificate, certificates.other_key))
    return false;

  std::string const fingerprint_file = folder + "/fingerprint.txt";
  if(!run_program({ openssl, "x509", "-noout", "-fingerprint", "-sha256", "-in", certificates.localhost_certificate },
       fingerprint_file))
    return false;
  std::string text = read_text_file(fingerprint_file);
  // Keeps what follows the first "=": "sha256 Fingerprint=AB:CD" and a line end become "AB:CD".
  std::size_t const equals = text.find('=');
  if(equals == std::string::npos)
    return false;
  text.erase(0, equals + 1);
  while(!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  certificates.localhost_fingerprint = text;
  return true;
}

} // namespace

std::string read_text_file(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that did not open inserts nothing, so a missing file and an empty one give the same
  // result.
  text << in.rdbuf();
  return text.str();
}

namespace {

// What a child that never ran its program sends back, before it ends.
struct child_report_t {
  enum step_t : int { redirect, start } step;
  int error;
};

[[noreturn]] void report_from_child(int pipe, child_report_t::step_t step)
{
  child_report_t const report{ step, errno };
  // The report is far smaller than PIPE_BUF, so it arrives whole or not at all. _exit then skips
  // the exit handlers and stdio buffers the child copied from the test process.
  [[maybe_unused]] ssize_t const written = ::write(pipe, &report, sizeof report);
  ::_exit(127);
}

bool run_failed(std::string* failure, std::string const& program, std::string const& reason)
{
  if(failure)
    *failure = program + " " + reason;
  return false;
}

} // namespace

bool run_program(std::vector<std::string> const& args, std::string const& out_path, std::string const& err_path,
  std::string* failure)
{
  std::string const program = args.empty() ? std::string("(no program)") : args.front();
  // A child that cannot run the program says why on this pipe; the exec
  // closes it, so nothing is there once the program ran. It is read after
  // the child ended, without waiting: a child another thread forks in the
  // meantime holds the pipe open too, until its own exec.
  int report_pipe[2];
  if(::pipe2(report_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return run_failed(failure, program, std::string("was not started: no pipe (") + std::strerror(errno) + ")");
  // The test process has threads: the child makes only async-signal-safe calls.
  exec_strings_t const argv(args);
  // The argument array exists before the fork, since allocating in the child could wait for a lock
  // that another thread held.
  pid_t const pid = ::fork();
  if(pid == -1)
  {
    int const error = errno;
    ::close(report_pipe[0]);
    ::close(report_pipe[1]);
    return run_failed(failure, program, std::string("was not started: fork failed (") + std::strerror(error) + ")");
  }
  if(pid == 0)
  {
    ::close(report_pipe[0]);
    int const null = ::open("/dev/null", O_RDWR);
    int const out = out_path.empty() ? null : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int const err = err_path.empty() ? null : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Output that went elsewhere would read as a program that said nothing.
    if(null == -1 || out == -1 || err == -1 || ::dup2(null, 0) == -1 || ::dup2(out, 1) == -1 || ::dup2(err, 2) == -1)
      report_from_child(report_pipe[1], child_report_t::redirect);
    ::execv(argv.front(), argv.data());
    report_from_child(report_pipe[1], child_report_t::start);
  }
  ::close(report_pipe[1]);
  int status = 0;
  pid_t waited = 0;
  while((waited = ::waitpid(pid, &status, 0)) == -1 && errno == EINTR)
    ;
  // Saved now, because the read and close below may change errno.
  int const wait_error = errno;
  child_report_t report{};
  // No report shows as 0 (pipe closed) or -1 (another process still holds it open); neither equals
  // the report's size.
  ssize_t const got = ::read(report_pipe[0], &report, sizeof report);
  ::close(report_pipe[0]);
  // Without its status the program's end is unknown: never a success.
  if(waited == -1)
    return run_failed(failure, program, std::string("ended unseen: waitpid failed (") + std::strerror(wait_error) + ")");
  // Tested before the exit status: a reporting child ends with 127, which a program may also
  // return by itself.
  if(got == sizeof report)
  {
    std::string const what = report.step == child_report_t::redirect ? "had no output files" : "could not be started";
    return run_failed(failure, program, what + std::string(" (") + std::strerror(report.error) + ")");
  }
  if(WIFSIGNALED(status))
    return run_failed(failure, program, "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")");
  if(!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return run_failed(failure, program, "exited with status " + std::to_string(WEXITSTATUS(status)));
  return true;
}

test_certificates_t const* test_certificates(std::string* failure)
{
  std::lock_guard<std::mutex> lock(mutex);
  if(!attempted)
  {
    // Set before the attempt, so a failure is remembered and openssl is not run again for each
    // test.
    attempted = true;
    auto certificates = std::make_unique<test_certificates_t>();
    if(make(*certificates))
      made = std::move(certificates);
    else
    {
      made_failure = "openssl could not make the test certificates";
      if(!certificates->folder.empty())
        remove_tree(certificates->folder);
    }
  }
  if(!made && failure)
    *failure = made_failure;
  return made.get();
}

} // namespace ks::test
