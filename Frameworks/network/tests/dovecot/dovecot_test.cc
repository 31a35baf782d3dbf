// Connections against a real IMAP server: direct TLS, STARTTLS, refused
// certificates and refused credentials. The client here is the least IMAP
// that shows the connection layer at work.
#include "../connection_test_support.h"

#include <network/certificate_verification.h>
#include <network/credentials.h>
#include <network/net_link.h>

#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>

namespace ks {
namespace {

using test::probe_connection_t;

// Reads until the line of the tag; the last line is left in `line`.
int read_until_tagged(probe_connection_t& c, std::string const& tag, std::string& line, std::vector<std::string>* untagged = nullptr)
{
  // The bound keeps a server that never sends the tag from holding the test for ever: after 1000
  // other lines the function gives up with 2, which callers treat like a failed read.
  for(int i = 0; i < 1000; ++i)
  {
    line.clear();
    if(int const code = c.read_line(line))
      return code;
    // The blank after the tag keeps "a" from matching a line that merely begins with that letter.
    // Only the tag is matched, so NO and BAD also return 0 and the caller has to look at `line`
    // itself.
    if(line.rfind(tag + " ", 0) == 0)
      return 0;
    if(untagged)
      untagged->push_back(line);
  }
  return 2;
}

// Set as the client's after_open by make_client. It wants an OK greeting in every case, and with
// STARTTLS chosen it also upgrades the connection before anything else is sent. 1001 stands for an
// answer that arrived but was not OK; other non-zero codes are passed on from the connection.
int open_imap(probe_connection_t& c)
{
  std::string line;
  if(int const code = c.read_line(line))
    return code;
  if(line.rfind("* OK", 0) != 0)
    return 1001;
  if(!c.starttls_chosen())
    return 0;
  if(int const code = c.write_command("s STARTTLS"))
    return code;
  if(int const code = read_until_tagged(c, "s", line))
    return code;
  if(line.rfind("s OK", 0) != 0)
    return 1001;
  if(int const code = c.start_tls())
    return code;
  // Reached only once start_tls has succeeded, so a port whose handshake failed is not remembered.
  c.remember_starttls();
  return 0;
}

struct session_t {
  int result = -1;
  std::size_t exists = 0;
};

// Logs in with AUTHENTICATE PLAIN and counts the messages of the inbox.
int log_in_and_select(probe_connection_t& c, session_t& session)
{
  // Connecting comes before asking for the password: a refused certificate ends the function here,
  // which is why RefusedCertificateSendsNoCredentials can expect no password request at all.
  if(int const code = c.connect())
    return code;
  std::string password;
  if(int const code = c.retrieve_password("", password))
    return code;
  std::string const response = connection_t::construct_plain_login_string(c.username, password);
  // Must precede the write, which logs the line: this is what turns the response into bullets in
  // the log. The length is that of the whole response, since that and not the bare password ends
  // the command.
  c.set_private_length(response.size());
  if(int const code = c.write_command("a AUTHENTICATE PLAIN %s", response.c_str()))
    return code;
  std::string line;
  if(int const code = read_until_tagged(c, "a", line))
    return code;
  if(line.rfind("a OK", 0) != 0)
    return 1001;
  c.set_authenticated();
  c.write_command("b SELECT INBOX");
  std::vector<std::string> untagged;
  if(int const code = read_until_tagged(c, "b", line, &untagged))
    return code;
  for(std::string const& each : untagged)
  {
    // The shortest match has 10 characters: "* 1 EXISTS" ends in " EXISTS", substr(2) gives "1
    // EXISTS", and stoul stops at the blank and returns 1.
    if(each.size() > 9 && each.compare(each.size() - 7, 7, " EXISTS") == 0)
      session.exists = std::stoul(each.substr(2));
  }
  // The count is already taken, so the outcome of the farewell does not affect the result.
  c.write_command("c LOGOUT");
  read_until_tagged(c, "c", line);
  c.disconnect();
  return 0;
}

// Each test runs once per transport, the parameter being true for the framer and false for the
// streams. A test sets up trust or a handler first, then passes make_client's connection to
// run_job and checks the result code, `_session` and the logs.
class Dovecot : public testing::TestWithParam<bool> {
protected:
  void SetUp() override
  {
    KS_REQUIRE_DOVECOT(server);
    _server = server;
    // Unique per transport, so the two runs of a test do not share a user.
    _user = std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    // A parameterized test's name holds a slash, so "Starttls/framer" becomes the user
    // "Starttls-framer".
    for(char& ch : _user)
    {
      if(!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '-';
    }
    _server->add_user(_user, "correct horse");
    _server->add_message(_user, "INBOX", "From: a@example.org\nSubject: one\n\nHello\n", "S");
    // `_password` is read when the request comes, so a test may change it after SetUp. The count
    // lets tests show that no request was made.
    _old_requester = set_password_requester([this](password_request_t const& request, password_reply_t reply) {
      ++_password_requests;
      reply(_password, no_header_value);
    });
  }

  void TearDown() override
  {
    // The requester set in SetUp captures this fixture and must not stay installed after it is
    // gone.
    set_password_requester(std::move(_old_requester));
    // The extra CA is shared by the whole process. Left in place, it would make the server trusted
    // in the tests that need an untrusted one.
    net::set_extra_ca_file_for_testing(std::nullopt);
  }

  // The port's suffix picks the security: the tests pass "s" with the IMAPS port and "p" with the
  // plain port for STARTTLS. The action captures the fixture, so the client must not outlive it.
  std::shared_ptr<probe_connection_t> make_client(std::string const& port)
  {
    auto c = test::make_probe();
    c->username = _user;
    c->set_port(port);
    c->after_open = open_imap;
    c->action = [this](probe_connection_t& self) { return log_in_and_select(self, _session); };
    c->set_action(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX"));
    return c;
  }

  // Runs the connection on a thread of its own, so that a hang becomes a failure after 60 seconds.
  // The job uses `c` by reference; on a timeout it is told to terminate and waited for before -1
  // is returned, a value no test expects.
  int run_job(probe_connection_t& c)
  {
    c.start_run();
    auto job = std::async(std::launch::async, [&] { return c.run(); });
    if(job.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
      c.set_terminating(true);
      job.wait();
      return -1;
    }
    int const result = job.get();
    c.finish_run();
    return result;
  }

  bool server_saw_login_of_user() const
  {
    std::string const log = _server->log();
    // The brackets make the whole name match, not a longer name that starts with it.
    return log.find("user=<" + _user + ">") != std::string::npos;
  }

  // Built with the fixture, so the transport is chosen before SetUp runs and before any client
  // exists.
  test::transport_choice_t _choice{ GetParam() };
  test::dovecot_t* _server = nullptr;
  std::string _user;
  std::string _password = "correct horse";
  int _password_requests = 0;
  session_t _session;
  password_requester_t _old_requester;
};

TEST_P(Dovecot, DirectTls)
{
  net::set_extra_ca_file_for_testing(_server->ca_file());
  auto c = make_client(std::to_string(_server->imaps_port()) + "s");
  EXPECT_EQ(run_job(*c), 0) << c->get_error_string() << "\n" << c->log_text() << _server->log();
  EXPECT_EQ(_session.exists, 1u);
  EXPECT_NE(c->log_text().find("C: a AUTHENTICATE PLAIN ••••••••••"), std::string::npos);
  // The direct TLS port is expected to be remembered by the streams only; with the framer it stays
  // empty.
  EXPECT_EQ(c->get_tls_port(), GetParam() ? "" : std::to_string(_server->imaps_port()) + "s");
}

TEST_P(Dovecot, Starttls)
{
  net::set_extra_ca_file_for_testing(_server->ca_file());
  auto c = make_client(std::to_string(_server->imap_port()) + "p");
  EXPECT_EQ(run_job(*c), 0) << c->get_error_string() << "\n" << c->log_text();
  EXPECT_EQ(_session.exists, 1u);
  EXPECT_EQ(c->get_starttls_port(), std::to_string(_server->imap_port()) + "p");
  EXPECT_TRUE(server_saw_login_of_user());
}

TEST_P(Dovecot, CertificateAcceptedByTheHandlerForThisConnection)
{
  std::string const fingerprint = _server->certificate_fingerprint();
  auto old = set_certificate_handler([fingerprint](std::shared_ptr<verification_data_t> const& data, verification_completion_t done) {
    // No extra CA is set here, so acceptance rests on this answer alone. Missing trust data counts
    // as a refusal.
    done(data->trust && data->trust->sha256_fingerprint == fingerprint, "unknown certificate");
  });
  auto c = make_client(std::to_string(_server->imaps_port()) + "s");
  EXPECT_EQ(run_job(*c), 0) << c->get_error_string() << c->log_text() << _server->log();
  EXPECT_EQ(_session.exists, 1u);
  set_certificate_handler(std::move(old));
}

TEST_P(Dovecot, RefusedCertificateSendsNoCredentials)
{
  for(bool const starttls : { false, true })
  {
    auto old = set_certificate_handler([](auto const&, verification_completion_t done) { done(false, "Not trusted."); });
    auto c = make_client(starttls ? std::to_string(_server->imap_port()) + "p" : std::to_string(_server->imaps_port()) + "s");
    EXPECT_EQ(run_job(*c), 14) << (starttls ? "STARTTLS" : "direct TLS");
    EXPECT_EQ(c->get_error_string(), "Not trusted.");
    // The counter is not reset between the rounds, so 0 here covers both ways of connecting so
    // far.
    EXPECT_EQ(_password_requests, 0) << "no password is even asked for";
    EXPECT_FALSE(c->is_connected());
    EXPECT_EQ(c->log_text().find("AUTHENTICATE"), std::string::npos);
    set_certificate_handler(std::move(old));
  }
  EXPECT_FALSE(server_saw_login_of_user());
}

// The name OpenSSL looks a CA up by in a hashed folder ("1a2b3c4d.0").
std::string hashed_name(std::string const& pem_file)
{
  // Stays empty when the file cannot be opened or holds no certificate, which the caller asserts
  // against.
  std::string name;
  if(FILE* file = std::fopen(pem_file.c_str(), "r"))
  {
    if(X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr))
    {
      char text[16];
      // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes. The suffix numbers
      // certificates that share a hash, from 0.
      std::snprintf(text, sizeof text, "%08lx.0", X509_subject_name_hash(certificate));
      name = text;
      X509_free(certificate);
    }
    std::fclose(file);
  }
  return name;
}

// The system's trusted certificates as the systems keep them: a folder of
// hashed names (read as a verification asks), a bundle beside a folder
// without them (read whole), and neither holding the server's CA, which must
// leave the server untrusted. The places come from SSL_CERT_DIR and
// SSL_CERT_FILE, which OpenSSL's defaults honour too.
TEST_P(Dovecot, ServerTrustedThroughTheSystemsCertificatesHashedOrBundled)
{
  std::string const folder = test::make_temp_dir("ks-trust");
  std::string const ca = path::content(_server->ca_file());
  std::string const name = hashed_name(_server->ca_file());
  // These assertions leave the test at once on failure, so they stand before the first setenv,
  // while the environment is still untouched.
  ASSERT_FALSE(ca.empty());
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(path::make_dir(folder + "/hashed") && path::make_dir(folder + "/plain"));
  ASSERT_TRUE(path::set_content(folder + "/hashed/" + name, ca));
  ASSERT_TRUE(path::set_content(folder + "/plain/server-ca.pem", ca));
  ASSERT_TRUE(path::set_content(folder + "/bundle.pem", ca));
  ASSERT_TRUE(path::set_content(folder + "/empty.pem", ""));
  auto const saved = [](char const* variable) {
    char const* value = std::getenv(variable);
    // Copied, because the later setenv may invalidate getenv's pointer. An unset variable stays
    // distinct from an empty one.
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  std::optional<std::string> const saved_dir = saved("SSL_CERT_DIR");
  std::optional<std::string> const saved_file = saved("SSL_CERT_FILE");
  struct layout_t {
    char const* what;
    char const* dir;
    char const* file;
    bool trusted;
  };
  for(layout_t const& layout : { layout_t{ "hashed folder, empty bundle", "/hashed", "/empty.pem", true },
         layout_t{ "folder without hashed names, bundle", "/plain", "/bundle.pem", true },
         layout_t{ "hashed folder among others, empty bundle", "/plain:/hashed", "/empty.pem", true },
         layout_t{ "folder without hashed names, empty bundle", "/plain", "/empty.pem", false } })
  {
    SCOPED_TRACE(layout.what);
    std::string dirs;
    // Each part gets the temporary folder in front: "/plain:/hashed" becomes
    // "<folder>/plain:<folder>/hashed".
    for(std::string const& part : text::tokenize(layout.dir, ":"))
      dirs += (dirs.empty() ? "" : ":") + folder + part;
    ::setenv("SSL_CERT_DIR", dirs.c_str(), 1);
    ::setenv("SSL_CERT_FILE", (folder + layout.file).c_str(), 1);
    // A new context, made with the places above.
    net::set_extra_ca_file_for_testing(std::nullopt);
    bool asked = false;
    // The handler always refuses, so a result of 0 can only come from the chain having been
    // verified. It holds `asked` by reference and is therefore replaced before the round ends.
    auto old = set_certificate_handler([&asked](auto const&, verification_completion_t done) {
      asked = true;
      done(false, "Not trusted.");
    });
    auto c = make_client(std::to_string(_server->imaps_port()) + "s");
    int const code = run_job(*c);
    set_certificate_handler(std::move(old));
    if(layout.trusted)
    {
      EXPECT_EQ(code, 0) << c->get_error_string() << "\n" << c->log_text();
      EXPECT_FALSE(asked) << "a trusted chain needs no one's approval";
    }
    else
    {
      EXPECT_EQ(code, 14);
      EXPECT_TRUE(asked);
    }
  }
  for(auto const& [variable, value] : { std::pair{ "SSL_CERT_DIR", saved_dir }, std::pair{ "SSL_CERT_FILE", saved_file } })
  {
    if(value)
      ::setenv(variable, value->c_str(), 1);
    else
      ::unsetenv(variable);
  }
  // Comes after the variables are restored, so that the context made next uses the original places
  // again.
  net::set_extra_ca_file_for_testing(std::nullopt);
  test::remove_tree(folder);
}

TEST_P(Dovecot, PasswordWithLineBreakIsNeverSent)
{
  net::set_extra_ca_file_for_testing(_server->ca_file());
  // The requester hands this over as it is. The refusal comes from retrieve_password, before
  // log_in_and_select builds its response.
  _password = "correct horse\r\nx LOGOUT";
  auto c = make_client(std::to_string(_server->imaps_port()) + "s");
  EXPECT_EQ(run_job(*c), 8);
  EXPECT_EQ(_password_requests, 1);
  EXPECT_EQ(c->log_text().find("AUTHENTICATE"), std::string::npos);
  EXPECT_FALSE(server_saw_login_of_user());
}

// Becomes the last part of the test's name, and through SetUp of the user's name, so the two
// values must differ.
std::string transport_name(testing::TestParamInfo<bool> const& info)
{
  return info.param ? "framer" : "streams";
}

INSTANTIATE_TEST_SUITE_P(, Dovecot, testing::Bool(), transport_name);

} // namespace
} // namespace ks
