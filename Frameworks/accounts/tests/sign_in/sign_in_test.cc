// An account signing in to the real Dovecot with what a person types (8-bit
// UTF-8, quotes, a backslash, literal-looking and format text, blanks at the
// ends, great length), through each mechanism the server may offer (the
// fault proxy hides the others): the inbox synchronises, and afterwards no
// file the account wrote (protocol logs, state, store) and nothing it wrote
// to standard error holds the password, as typed or in any form it was sent.
// The protocol logs are read as a bug report gathers them into the home.
#include "../proxied_account_fixture.h"

#include <accounts/server_logs.h>
#include <accounts/account_logs.h>
#include <network/connection.h>
#include <test_support/stderr_capture.h>

#include <VezMIME/transfer_codecs.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

struct mechanism_case_t {
  char const* name;
  std::vector<std::string> hidden;
  char const* logged; // the login command as the protocol log shows it
};

std::vector<mechanism_case_t> const mechanisms = {
  { "CRAM-MD5", {}, "A0 AUTHENTICATE CRAM-MD5\n" },
  { "PLAIN", { "AUTH=CRAM-MD5" }, "A0 AUTHENTICATE PLAIN ••••••••••\n" },
  { "LOGIN", { "AUTH=CRAM-MD5", "AUTH=PLAIN" }, "A0 LOGIN ••••••••••\n" },
};

std::vector<std::pair<char const*, std::string>> const passwords = {
  { "UTF-8", "pässwörd 日本語 🔑" },
  { "quotes and a backslash", "say \"hi\" \\ {5} 100%s%n" },
  { "blanks at the ends", " padded " },
  { "1,000 characters", std::string(1000, 'p') },
};

std::string base64(std::string const& bytes)
{
  std::string encoded;
  encode_base64(bytes.begin(), bytes.end(), encoded);
  return encoded;
}

// Each regular file below `root` with its bytes.
void for_each_file(std::string const& root, std::function<void(std::string const& path, std::string const& bytes)> const& visit)
{
  std::error_code error;
  for(auto it = std::filesystem::recursive_directory_iterator(root, error);
      !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
  {
    if(!it->is_regular_file(error))
      continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    visit(it->path().string(), content.str());
  }
}

// The files below `root` whose bytes hold one of `secrets`, with the form
// found.
std::vector<std::string> files_holding(std::string const& root, std::vector<std::string> const& secrets)
{
  std::vector<std::string> found;
  for_each_file(root, [&](std::string const& path, std::string const& bytes) {
    for(std::string const& secret : secrets)
    {
      if(bytes.find(secret) != std::string::npos)
        found.push_back(path + " holds " + secret.substr(0, 40));
    }
  });
  return found;
}

// Every file's bytes below `root`, one after the other.
std::string folder_text(std::string const& root)
{
  std::string text;
  for_each_file(root, [&](std::string const&, std::string const& bytes) { text += bytes; });
  return text;
}

class sign_in : public proxied_account_fixture_t {
protected:
  void make(std::string const& user, std::string const& password, std::vector<std::string> const& hidden)
  {
    _user = user;
    _server->add_user(user, password);
    _server->add_message(user, "INBOX", "From: a@example.org\nSubject: hello\nMessage-ID: <hello-" + user
      + "@example.org>\n\nHello\n");
    set_password_requester([password](password_request_t const&, password_reply_t reply) {
      reply(password, no_header_value);
    });
    proxy = std::make_unique<fault_proxy_t>(_server->imap_port());
    proxy->hide(hidden, {});
    open_account(user);
    if(HasFatalFailure())
      return;
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet(); }, 60s));
  }

  std::size_t stored_messages() const
  {
    std::size_t count = 0;
    for(std::int32_t const id : database->msgs->current_set())
      count += database->deleted_msgs->contains(id) ? 0 : 1;
    return count;
  }
};

TEST_F(sign_in, typed_passwords_sign_in_and_are_written_nowhere)
{
  int round = 0;
  for(auto const& [name, password] : passwords)
  {
    for(mechanism_case_t const& mechanism : mechanisms)
    {
      SCOPED_TRACE(std::string(name) + " over " + mechanism.name);
      std::string const user = "sign-in-" + std::to_string(++round);
      std::size_t const before = stored_messages();
      std::string errors;
      {
        stderr_capture_t capture;
        make(user, password, mechanism.hidden);
        if(HasFatalFailure())
          return;
        account->synchronize_mailbox("INBOX", false, false);
        EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet(); }, 60s)) << log();
        close_account();
        // The protocol logs as a bug report carries them.
        gather_server_logs(*account);
        errors = capture.text();
      }
      EXPECT_EQ(stored_messages(), before + 1) << log() << errors;
      EXPECT_TRUE(asked.empty()) << asked.front();

      // The password as typed, and each form a mechanism sent it in.
      std::vector<std::string> const secrets = { password, base64(password),
        connection_t::construct_plain_login_string(user, password) };
      EXPECT_THAT(files_holding(support, secrets), testing::IsEmpty());
      // The gathered protocol log shows the login, through the mechanism
      // meant, with its secret masked.
      EXPECT_THAT(folder_text(server_logs_folder() + "/" + user + "@127.0.0.1"),
        testing::HasSubstr(std::string("C: ") + mechanism.logged)) << log();
      EXPECT_THAT(files_holding(home->path(), secrets), testing::IsEmpty());
      for(std::string const& secret : secrets)
        EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
      account.reset();
      proxy.reset();
    }
  }
}

} // namespace
} // namespace ks::test
