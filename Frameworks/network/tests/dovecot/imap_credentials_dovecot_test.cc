// The credentials a person types, as Dovecot receives them: for every
// mechanism the client has (CRAM-MD5, PLAIN with and without its initial
// response, LOGIN), passwords and user names with quotes, backslashes,
// blanks, literal-looking text, 8-bit UTF-8 and great length log in when the
// server holds exactly them, never change the command stream, and never
// appear in the protocol log or on standard error.
#include "dovecot_account.h"
#include <test_support/fault_proxy.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace ks {
namespace {

enum class mechanism_t { cram_md5, plain_initial, plain_continued, login };

struct mechanism_case_t {
  char const* name;
  mechanism_t mechanism;
  std::vector<std::string> hidden; // capabilities the proxy takes away
};

std::vector<mechanism_case_t> const mechanisms = {
  { "CRAM-MD5", mechanism_t::cram_md5, {} },
  { "PLAIN with its initial response", mechanism_t::plain_initial, { "AUTH=CRAM-MD5" } },
  { "PLAIN as a continuation", mechanism_t::plain_continued, { "AUTH=CRAM-MD5", "SASL-IR" } },
  { "LOGIN", mechanism_t::login, { "AUTH=CRAM-MD5", "AUTH=PLAIN" } },
};

struct credential_case_t {
  char const* name;
  std::string user; // appended to the test's user name
  std::string password;
};

std::vector<credential_case_t> const credentials = {
  { "double quote", "", "say \"hello\" now" },
  { "backslash", "", "back\\slash\\" },
  { "quote after backslash", "", "end\\\"" },
  { "spaces", "", "correct horse battery staple" },
  { "literal-looking", "", "{5}" },
  { "literal-looking with plus", "", "a {12+}" },
  { "percent signs", "", "100%s%n%d" },
  { "parentheses and stars", "", "(x) * OK [y]" },
  { "umlauts", "", "pässwörd" },
  { "Japanese", "", "日本語のパスワード" },
  { "emoji", "", "🔑 key 🗝️" },
  { "1,000 characters", "", std::string(1000, 'p') },
  { "leading and trailing blank", "", " padded " },
  { "user name with at sign", "@example.org", "at sign" },
  { "user name with plus", "+tag", "plus" },
  { "user name with blanks", " of the team", "blank user" },
  { "user name in UTF-8", "-jürgen-日本", "8-bit user" },
  { "8-bit user and password", "-ñandú", "contraseña" },
};

// The lines of what the client sent, with each literal's bytes taken out
// (they follow a line that ends in "{n}" or "{n+}"); `outside` collects every
// byte that stood outside a literal.
std::vector<std::string> command_lines(std::string const& sent, std::string& outside)
{
  std::vector<std::string> lines;
  std::size_t at = 0;
  while(at < sent.size())
  {
    std::size_t const end = sent.find("\r\n", at);
    std::string const line = sent.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? sent.size() : end + 2;
    outside += line + "\n";
    if(!lines.empty() && !lines.back().empty() && lines.back().back() == '}')
      lines.back() += line; // the rest of the command after a literal
    else
      lines.push_back(line);
    std::size_t const open = line.rfind('{');
    if(open != std::string::npos && !line.empty() && line.back() == '}')
    {
      std::string digits = line.substr(open + 1, line.size() - open - 2);
      if(!digits.empty() && digits.back() == '+')
        digits.pop_back();
      if(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 7)
      {
        std::size_t const length = std::stoul(digits);
        lines.back() += "<literal>";
        at = std::min(sent.size(), at + length);
      }
    }
  }
  return lines;
}

bool holds_8bit(std::string const& text)
{
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The commands of the lines: the word after the tag of each tagged line
// (continuation lines carry no tag).
std::vector<std::string> commands(std::vector<std::string> const& lines)
{
  std::vector<std::string> verbs;
  for(std::string const& line : lines)
  {
    if(line.size() < 3 || line[0] != 'C' || !std::isdigit(static_cast<unsigned char>(line[1])))
      continue;
    std::size_t const space = line.find(' ');
    if(space == std::string::npos || line.find_first_not_of("0123456789", 1) != space)
      continue;
    verbs.push_back(line.substr(space + 1, line.find(' ', space + 1) - space - 1));
  }
  return verbs;
}

class CredentialsDovecot : public test::dovecot_account_t {
protected:
  CredentialsDovecot() { _user_prefix = "cred-"; }
};

TEST_F(CredentialsDovecot, EveryMechanismSendsExactlyWhatWasTyped)
{
  int round = 0;
  for(credential_case_t const& credential : credentials)
  {
    for(mechanism_case_t const& mechanism : mechanisms)
    {
      SCOPED_TRACE(std::string(credential.name) + " over " + mechanism.name);
      std::string const user = _user + "-" + std::to_string(++round) + credential.user;
      _server->add_user(user, credential.password);
      set_password_requester([&](password_request_t const&, password_reply_t reply) {
        reply(credential.password, no_header_value);
      });

      // Before the proxy, whose thread writes them until it is gone.
      std::mutex mutex;
      std::vector<std::string> lines;
      test::fault_proxy_t proxy(_server->imap_port());
      proxy.hide(mechanism.hidden, {});
      proxy.rewrite_client([&](std::string const& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        return line;
      });

      auto c = client();
      c->username = user;
      c->tls_required = false;
      c->set_port(std::to_string(proxy.port()));
      int code = -1;
      std::string err;
      {
        test::stderr_capture_t capture;
        code = c->authorize();
        err = capture.text();
      }
      EXPECT_EQ(code, 0) << diagnostics(*c);
      EXPECT_EQ(err.find(credential.password), std::string::npos) << err;
      std::string const log = test::log_text(*c);
      EXPECT_EQ(log.find(credential.password), std::string::npos) << log;
      // Nor how long it is, as a literal's announcement would tell.
      EXPECT_EQ(log.find("{" + std::to_string(credential.password.size()) + "}"), std::string::npos) << log;
      c->disconnect();
      std::string sent;
      {
        std::lock_guard<std::mutex> lock(mutex);
        for(std::string const& line : lines)
          sent += line;
      }
      // IMAP's strings carry 8-bit bytes only as literals; and the password
      // ends no command and starts none.
      std::string outside;
      std::vector<std::string> const sent_lines = command_lines(sent, outside);
      EXPECT_FALSE(holds_8bit(outside)) << outside;
      std::string const first = mechanism.mechanism == mechanism_t::login ? "LOGIN" : "AUTHENTICATE";
      std::vector<std::string> const expected = { first, "CAPABILITY", "ID", "LOGOUT" };
      EXPECT_EQ(commands(sent_lines), expected) << outside;
    }
  }
}

// A host name is the same whatever its case: the certificate names
// "localhost", the user may type it in capitals.
TEST_F(CredentialsDovecot, HostNameInCapitalsMeetsTheCertificate)
{
  for(char const* host : { "LOCALHOST", "LocalHost" })
  {
    SCOPED_TRACE(host);
    auto c = client();
    c->set_hostname(host);
    EXPECT_EQ(c->authorize(), 0) << diagnostics(*c);
    EXPECT_TRUE(c->is_tls_active());
    c->disconnect();
  }
}

// A wrong password typed with any of these texts is refused by the server,
// and the user is asked again with the server's reason and what they typed
// before: never a silent loop, never a hang. The requester stands for the
// application's: it gives the password typed before (kept for the process)
// until the connection names it as the one refused, and then the user, who
// cancels.
TEST_F(CredentialsDovecot, WrongPasswordAsksAgainWithTheServersReason)
{
  for(char const* wrong : { "wrong \"one\"", "pässwörd", "{5}", "correct horse " })
  {
    SCOPED_TRACE(wrong);
    std::vector<password_request_t> asked; // the requests the user saw
    set_password_requester([&](password_request_t const& request, password_reply_t reply) {
      if(request.previous_password != wrong)
        return reply(wrong, no_header_value);
      asked.push_back(request);
      reply("", "cancelled");
    });
    auto c = client();
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->authorize(), result_code::password_cancelled) << diagnostics(*c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_EQ(asked.size(), 1u) << diagnostics(*c);
    EXPECT_NE(asked[0].error.find("Authentication failed"), std::string::npos) << asked[0].error;
    EXPECT_EQ(asked[0].error.find(wrong), std::string::npos) << asked[0].error;
    EXPECT_EQ(test::log_text(*c).find(wrong), std::string::npos) << test::log_text(*c);
    c->disconnect();
  }
}

// A line break or NUL pasted into a password or user name cannot travel in
// any of the mechanisms' forms (it would end the command, or the PLAIN
// message's fields): it is refused with a clear message before any of it
// goes out, whichever mechanism the server offers.
TEST_F(CredentialsDovecot, LineBreakOrNulIsRefusedBeforeAnythingGoesOut)
{
  struct case_t {
    char const* name;
    std::string user_suffix;
    std::string password;
  };
  std::vector<case_t> const cases = {
    { "CR LF and a command", "", "correct horse\r\nC9 LOGOUT" },
    { "a trailing line feed, as pasted", "", "correct horse\n" },
    { "a lone carriage return", "", "correct\rhorse" },
    { "a NUL", "", std::string("correct\0horse", 13) },
    { "a user name with CR LF", "\r\nC9 LOGOUT", "correct horse" },
    { "a user name with a NUL", std::string("\0admin", 6), "correct horse" },
  };
  for(case_t const& c : cases)
  {
    for(mechanism_case_t const& mechanism : mechanisms)
    {
      SCOPED_TRACE(std::string(c.name) + " over " + mechanism.name);
      int requests = 0;
      set_password_requester([&](password_request_t const&, password_reply_t reply) {
        ++requests;
        reply(c.password, no_header_value);
      });
      std::mutex mutex;
      std::string sent;
      test::fault_proxy_t proxy(_server->imap_port());
      proxy.hide(mechanism.hidden, {});
      proxy.rewrite_client([&](std::string const& line) {
        std::lock_guard<std::mutex> lock(mutex);
        sent += line;
        return line;
      });
      auto connection = client();
      connection->username = _user + c.user_suffix;
      connection->tls_required = false;
      connection->set_port(std::to_string(proxy.port()));
      EXPECT_EQ(connection->authorize(), result_code::no_password) << diagnostics(*connection);
      EXPECT_EQ(connection->get_error_string(),
        "The user name or password holds a line break or NUL character and cannot be sent to the server.");
      EXPECT_EQ(requests, 1);
      connection->disconnect();
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(sent.find("AUTHENTICATE"), std::string::npos) << sent;
      EXPECT_EQ(sent.find("LOGIN"), std::string::npos) << sent;
    }
  }
}

// An empty password, typed when the one before was refused, goes to LOGIN
// as an empty string, and a server that holds it lets the user in.
TEST_F(CredentialsDovecot, EmptyPasswordAfterARefusalIsSentAsAnEmptyString)
{
  std::string const user = _user + "-empty";
  _server->add_user(user, "");
  std::vector<std::string> replies = { "wrong", "" };
  std::size_t requests = 0;
  set_password_requester([&](password_request_t const&, password_reply_t reply) {
    if(requests < replies.size())
      return reply(replies[requests++], no_header_value);
    ++requests;
    reply("", "cancelled");
  });
  std::mutex mutex;
  std::string sent;
  test::fault_proxy_t proxy(_server->imap_port());
  proxy.hide({ "AUTH=CRAM-MD5", "AUTH=PLAIN" }, {});
  proxy.rewrite_client([&](std::string const& line) {
    std::lock_guard<std::mutex> lock(mutex);
    sent += line;
    return line;
  });
  auto c = client();
  c->username = user;
  c->tls_required = false;
  c->set_port(std::to_string(proxy.port()));
  EXPECT_EQ(c->authorize(), 0) << diagnostics(*c);
  EXPECT_EQ(requests, 2u);
  c->disconnect();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(sent.find("C1 LOGIN " + user + " \"\"\r\n"), std::string::npos) << sent;
}

} // namespace
} // namespace ks
