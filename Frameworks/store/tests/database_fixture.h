#pragma once
// A message store of its own per test, opened the way the controller opens
// one (interrupted saves recovered, changes callback installed, then init)
// and saved through the controller's save cycle; messages made from text
// with a mailbox as "#source".
#include <query/persistent_set_query.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <test_support/file_content.h>
#include <test_support/stderr_capture.h>
#include <test_support/store_home.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ks::test {

inline constexpr char inbox[] = "imap://me@imap.example.com/INBOX";

inline std::shared_ptr<body_part_t> make_message(std::string const& text, std::string const& source = inbox)
{
  std::vector<char> bytes(text.begin(), text.end());
  std::shared_ptr<body_part_t> message = copy_body_part(bytes);
  if(!source.empty())
    message->set_header("#source", source);
  return message;
}

inline std::vector<int32_t> ids_of(query::persistent_set_query_t* set)
{
  return std::vector<int32_t>(set->current_result().begin(), set->current_result().end());
}

class database_test_t : public testing::Test, protected store_home_t {
protected:
  database_test_t() : store_home_t("ks-database") { }
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { close(); }

  void open() { open_store(); }
  void close() { close_store(); }
  void reopen()
  {
    close();
    open();
  }

  int32_t add(std::string const& text, database::add_options_t options = database::add_none, std::string const& source = inbox)
  {
    return store->add_message(make_message(text, source), options);
  }
  // The message file of an id, absolute.
  std::string file_of(int32_t id) { return store->get_full_filepath_for_msg(id, false); }
  std::string raw_text(int32_t id)
  {
    size_t size = 0;
    char const* bytes = store->raw_body_for_msg(id, size, false);
    return bytes ? std::string(bytes, size) : std::string();
  }

};

// Three leaf parts below a multipart/mixed root.
inline std::string const three_part_message =
  "From: Anna <anna@example.com>\n"
  "To: Bernd <bernd@example.org>\n"
  "Subject: Three Parts\n"
  "Message-ID: <three@example.com>\n"
  "MIME-Version: 1.0\n"
  "Content-Type: multipart/mixed; boundary=b1\n"
  "\n"
  "--b1\n"
  "Content-Type: text/plain; charset=utf-8\n"
  "\n"
  "First paragraph.\n"
  "\n"
  "> quoted line\n"
  "--b1\n"
  "Content-Type: application/pdf; name=a.pdf\n"
  "Content-Disposition: attachment; filename=a.pdf\n"
  "Content-Transfer-Encoding: base64\n"
  "\n"
  "JVBERi0xLjQK\n"
  "--b1\n"
  "Content-Type: image/png; name=b.png\n"
  "Content-Disposition: attachment; filename=b.png\n"
  "\n"
  "PNG\n"
  "--b1--\n";

inline std::string plain_message(std::string const& subject, std::string const& body = "Hello.\n")
{
  return "From: Anna <anna@example.com>\nTo: bernd@example.org\nSubject: " + subject + "\nMessage-ID: <" + subject
    + "@example.com>\n\n" + body;
}

} // namespace ks::test
