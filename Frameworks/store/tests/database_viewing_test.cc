// Viewing support: the security analysis before a message is shown (through
// a stand-in for the security layer), image blocking, and internal URLs.
#include "database_fixture.h"

#include <VezMIME/security_services.h>

#include <query/query_manager.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ks::test {
namespace {

using testing::HasSubstr;

// The security layer as far as this test needs it: decryption of an
// application/pkcs7-mime part adds its "cleartext" (a text and a PDF) as a
// subpart, once, marked decrypted unless the part is signed data; every call
// is recorded with its options.
class analysis_double_t : public security::services_t {
public:
  std::shared_ptr<security::trust_t> cms_decrypt(std::string const&, char const*, std::size_t, std::string const&,
    std::string&, details::entries_t&, bool, bool, bool) override
  {
    return nullptr;
  }
  // Returns true only when it has added a subpart and false for a pass that changed nothing; the
  // tests see this through the result of prepare_body_part_for_viewing.
  bool analyze_body_part(body_part_t& part, analyze::options_t options, analyze::callback_t const&) override
  {
    // Recorded before the early return, so passes that add nothing show up too.
    calls.push_back(options);
    std::string const type = part.get_header("content-type", "");
    bool const sealed = type.find("pkcs7-mime") != std::string::npos;
    bool const packed = type.find("ms-tnef") != std::string::npos;
    // A part that already has subparts is left as it is. That makes a second showing return false
    // and keeps the content from being added twice.
    if(!(options & analyze::kDecrypt) || !(sealed || packed) || !part.subparts.empty())
      return false;
    std::string const& text = sealed ? cleartext : expanded;
    std::vector<char> inner(text.begin(), text.end());
    // inner ends with this call, so the new part has to own its text before it is handed on.
    std::shared_ptr<body_part_t> const added = copy_body_part(inner);
    take_own_raw_text(*added, true);
    // subparts holds the parts by value, so push_back stores a copy. The parent pointers are set
    // after it, on the copies that stay in the tree, not on the local one.
    part.subparts.push_back(*added);
    part.update_parent_pointers(part.parent);
    // Signed data hands out its content too, but nothing was decrypted.
    part.is_decrypted = sealed && type.find("signed-data") == std::string::npos;
    return true;
  }

  // Three parts once parsed: the multipart, a text and a PDF attachment. The word secret occurs
  // nowhere in the sealed message, so finding it on disk would show that clear text was stored.
  std::string const cleartext = "Content-Type: multipart/mixed; boundary=in\n\n"
    "--in\nContent-Type: text/plain\n\nsecret text\n"
    "--in\nContent-Type: application/pdf; name=c.pdf\nContent-Disposition: attachment\n\nPDF\n--in--\n";
  std::string const expanded = "Content-Type: application/pdf; name=d.pdf\nContent-Disposition: attachment\n\nPDF\n";
  std::vector<analyze::options_t> calls;
};

// The first file below `folder` that holds `text`; empty when none does.
std::string file_holding(std::string const& folder, std::string const& text)
{
  // Walks all levels and searches the raw bytes of each regular file, so plain text inside a
  // binary column file is found too.
  for(auto const& entry : std::filesystem::recursive_directory_iterator(folder))
  {
    if(!entry.is_regular_file())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string const content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if(content.find(text) != std::string::npos)
      return entry.path().string();
  }
  return std::string();
}

// Opens the store first and then puts the double in the place of the security layer. The test
// keeps a share in it through layer, to read the recorded calls.
class database_viewing_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    open();
    layer = std::make_shared<analysis_double_t>();
    security::install_services(layer);
  }
  void TearDown() override
  {
    // The services are shared by the whole program, so the double is taken out before the base
    // class clears up; otherwise it would still be installed for later tests.
    security::install_services(nullptr);
    database_test_t::TearDown();
  }
  std::shared_ptr<analysis_double_t> layer;
};

TEST_F(database_viewing_test, decryption_comes_first_and_its_clear_text_is_never_stored)
{
  // The double looks at the content type alone and never decodes the body, so what the base64 text
  // holds makes no difference.
  int32_t const id = add("From: a@example.com\nSubject: sealed\nMessage-ID: <sealed@example.com>\n"
    "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\n"
    "Content-Transfer-Encoding: base64\n\nAAAA\n");
  EXPECT_EQ(store->get_header_string(id, "#attachments-count"), "0");

  // Verification alone: one pass, nothing added.
  EXPECT_FALSE(store->prepare_body_part_for_viewing(id, analyze::kVerify, database::add_none, nullptr));
  EXPECT_EQ(layer->calls, (std::vector<analyze::options_t>{ analyze::kVerify }));

  layer->calls.clear();
  analyze::options_t const all = analyze::kVerify | analyze::kDecrypt | analyze::kRecurse;
  {
    database::coalesce_t scope(*store, "view");
    EXPECT_TRUE(store->prepare_body_part_for_viewing(id, all, database::add_none, nullptr));
  }
  // One request for everything becomes two passes: decrypt, then verify, both with kRecurse. The
  // second pass thus meets a tree that already holds the clear text.
  EXPECT_EQ(layer->calls, (std::vector<analyze::options_t>{ analyze::kDecrypt | analyze::kRecurse,
                                                            analyze::kVerify | analyze::kRecurse }));
  // The viewer finds the clear text in the loaded tree, under temporary ids...
  body_part_t* const sealed = store->body_part_for_body_part_id(id, false, nullptr);
  ASSERT_NE(sealed, nullptr);
  ASSERT_EQ(sealed->subparts.size(), 1u);
  // Stored parts have ids above 0, so 0 or less marks one that lives in memory only.
  EXPECT_LE(sealed->subparts.front().unique_id, 0);
  EXPECT_THAT(sealed->subparts.front().get_header("content-type", ""), HasSubstr("multipart/mixed"));
  // ...but no column, index or count of the store holds any of it.
  std::vector<int32_t> subparts;
  store->get_all_subpart_ids(id, subparts);
  EXPECT_TRUE(subparts.empty());
  EXPECT_EQ(store->get_header_string(id, "#attachments-count"), "0");
  EXPECT_TRUE(store->attachments(id).empty());
  // Saving first matters: text waiting to be written would otherwise not be on disk yet, and the
  // search would pass for the wrong reason.
  save();
  EXPECT_EQ(file_holding(support, "secret"), "");

  // Showing it again finds the clear text still there.
  EXPECT_FALSE(store->prepare_body_part_for_viewing(id, all, database::add_none, nullptr));
  EXPECT_FALSE(store->prepare_body_part_for_viewing(9999, all, database::add_none, nullptr));
}

// Content that was only signed is a clear message: stored, counted and
// indexed like any other.
TEST_F(database_viewing_test, content_of_signed_data_is_stored_and_indexed)
{
  // The smime-type is what sets this message apart from the sealed one above: the double adds the
  // same content but leaves is_decrypted false, and the store has to act on that difference.
  int32_t const id = add("From: a@example.com\nSubject: signed\nMessage-ID: <signed@example.com>\n"
    "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=smime.p7m\n"
    "Content-Transfer-Encoding: base64\n\nAAAA\n");
  analyze::options_t const all = analyze::kVerify | analyze::kDecrypt | analyze::kRecurse;
  {
    database::coalesce_t scope(*store, "view");
    EXPECT_TRUE(store->prepare_body_part_for_viewing(id, all, database::add_none, nullptr));
  }
  std::vector<int32_t> subparts;
  store->get_all_subpart_ids(id, subparts);
  // The multipart, its text and its PDF, in this order, so subparts[1] below is the text and the
  // PDF is the one attachment counted.
  ASSERT_EQ(subparts.size(), 3u);
  for(int32_t const part : subparts)
    EXPECT_GT(part, 0);
  std::vector<std::string> paragraphs;
  store->oracle_manager.oracle_for_field_string("#unquoted")->apply_no_return(subparts[1],
    [&](header_string_t const& value) { paragraphs.push_back(value.to_string()); }, 0);
  EXPECT_THAT(paragraphs, testing::ElementsAre("secret text"));
  EXPECT_EQ(store->attachments(id).size(), 1u);
  EXPECT_EQ(store->get_header_string(id, "#attachments-count"), "1");

  // Shown again: nothing is added twice.
  EXPECT_FALSE(store->prepare_body_part_for_viewing(id, all, database::add_none, nullptr));
  std::vector<int32_t> again;
  store->get_all_subpart_ids(id, again);
  EXPECT_EQ(again, subparts);
}

TEST_F(database_viewing_test, expanded_parts_are_stored)
{
  int32_t const id = add("From: a@example.com\nSubject: packed\nMessage-ID: <packed@example.com>\n"
    "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nsee attached\n"
    "--b\nContent-Type: application/ms-tnef; name=winmail.dat\nContent-Transfer-Encoding: base64\n\nAAAA\n--b--\n");
  std::vector<int32_t> before;
  store->get_all_subpart_ids(id, before);
  ASSERT_EQ(before.size(), 2u);
  analyze::options_t const all = analyze::kDecrypt | analyze::kRecurse;
  {
    database::coalesce_t scope(*store, "view");
    // The call names the ms-tnef part, the second of the message, not the message itself. The PDF
    // it yields joins the two parts from before, which makes three.
    EXPECT_TRUE(store->prepare_body_part_for_viewing(before[1], all, database::add_none, nullptr));
  }
  std::vector<int32_t> after;
  store->get_all_subpart_ids(id, after);
  ASSERT_EQ(after.size(), 3u);
  for(int32_t const part : after)
    EXPECT_TRUE(store->body_part_exists(part)) << part;
}

TEST_F(database_viewing_test, remote_content_is_blocked_by_rule)
{
  store->query_manager.implementation().set_alias("Block", "x-block = yes");
  int32_t const blocked = add("Subject: b\nX-Block: yes\nMessage-ID: <b@example.com>\n\nx\n");
  int32_t const open_message = add("Subject: o\nMessage-ID: <o@example.com>\n\nx\n");
  int32_t const draft = add("Subject: Re: b\n\nreply\n", database::temporary);
  int32_t const other_draft = add("Subject: new\n\nnew\n", database::temporary);
  // Neither draft has an X-Block header, so a draft is blocked only through the messages it
  // depends on. One blocked message among them is enough.
  store->update_draft_dependencies(draft, { open_message, blocked });

  // tree is held until the predicate has run, since that is asked with a plain pointer into it.
  // Each question loads the tree through the store again.
  auto blocked_now = [&](int32_t id) {
    std::shared_ptr<body_part_t> const tree = store->body_part_ptr_for_msg(id, false);
    return tree->image_blocking_predicate(tree.get());
  };
  EXPECT_TRUE(blocked_now(blocked));
  EXPECT_FALSE(blocked_now(open_message));
  EXPECT_TRUE(blocked_now(draft));
  EXPECT_FALSE(blocked_now(other_draft));

  // A part of a message is no message: always blocked.
  std::shared_ptr<body_part_t> const tree = store->body_part_ptr_for_msg(open_message, false);
  body_part_t loose;
  loose.unique_id = 424242;
  EXPECT_TRUE(tree->image_blocking_predicate(&loose));

  // The answer follows the rule.
  store->query_manager.implementation().set_alias("Block", "x-block = never");
  // X-Block is still yes, which no longer matches the rule, so the message is free, and the draft
  // with it.
  EXPECT_FALSE(blocked_now(blocked));
  EXPECT_FALSE(blocked_now(draft));
}

TEST_F(database_viewing_test, message_and_part_urls_resolve_to_ids)
{
  int32_t const first = add(three_part_message);
  // Repeats the Message-ID of three_part_message, so one id stands for two messages; its image
  // shares the Content-ID part1 with the image of the next message.
  int32_t const second = add("Subject: twice\nMessage-ID: <three@example.com>\nContent-Type: multipart/related; boundary=r\n\n"
    "--r\nContent-Type: text/html\n\n<img src=\"cid:part1\">\n--r\nContent-Type: image/png\nContent-ID: <part1>\n\nPNG\n--r--\n");
  int32_t const third = add("Subject: cid\nContent-Type: multipart/related; boundary=r\n\n"
    "--r\nContent-Type: text/html\n\nx\n--r\nContent-Type: image/png\nContent-ID: <part1>\n\nPNG\n--r--\n");

  std::vector<int32_t> const both = { first, second };
  for(std::string const url : { "message://%3Cthree@example.com%3E", "mid:three@example.com", "mid:%3Cthree@example.com%3E",
         "mid:<three@example.com>", "message:<three@example.com>" })
  {
    std::vector<int32_t> ids = store->body_part_ids_for_url(url);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, both) << url;
  }
  // Where one id is wanted, the last of the list is taken. With true the search is bound to the
  // message given, and 0 is no message, so the next call finds nothing.
  EXPECT_EQ(store->body_part_id_for_url("mid:three@example.com", 0, false), store->body_part_ids_for_url("mid:three@example.com").back());
  EXPECT_EQ(store->body_part_id_for_url("mid:three@example.com", 0, true), 0);

  std::vector<int32_t> cids = store->body_part_ids_for_url("cid:part1");
  std::sort(cids.begin(), cids.end());
  // Ids count on from the root: the HTML part is + 1 and the image + 2.
  EXPECT_EQ(cids, (std::vector<int32_t>{ second + 2, third + 2 }));
  EXPECT_EQ(store->body_part_id_for_url("cid:part1", third, true), third + 2);
  EXPECT_EQ(store->body_part_id_for_url("cid:part1", second, true), second + 2);
  // The first message has no part with this Content-ID, and matches in other messages don't count.
  EXPECT_EQ(store->body_part_id_for_url("cid:part1", first, true), 0);

  EXPECT_EQ(store->body_part_ids_for_url("kstn-internal:part?message=1&id=" + std::to_string(first + 2)),
    (std::vector<int32_t>{ first + 2 }));
  {
    stderr_capture_t capture;
    EXPECT_TRUE(store->body_part_ids_for_url("kstn-internal:part?id=4242").empty());
    EXPECT_TRUE(store->body_part_ids_for_url("kstn:x?id=").empty());
    EXPECT_TRUE(store->body_part_ids_for_url("mid:").empty());
    EXPECT_TRUE(store->body_part_ids_for_url("message:///").empty());
    EXPECT_TRUE(store->body_part_ids_for_url("https://example.com/").empty());
    EXPECT_EQ(store->body_part_id_for_url("mid:nothing@example.com", first, false), 0);
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Unknown body part id for URL: message:///"));
  }
  {
    // A sender's HTML names the parts it shows: an escape sequence there is
    // no command to the terminal reading the warning.
    stderr_capture_t capture;
    EXPECT_TRUE(store->body_part_ids_for_url("cid:\x1b[2J\x1b]0;x\x07").empty());
    // The escape byte 1b comes out as the four characters \x1B and the bell byte 07 as \x07, while
    // printable characters such as [2J stay as they are.
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Unknown body part id for URL: cid:\\x1B[2J\\x1B]0;x\\x07\n"));
    EXPECT_EQ(capture.text().find_first_of("\x1b\x07"), std::string::npos);
  }
  stderr_capture_t capture;
  // The part named after the slash isn't resolved: the result is the messages with that
  // Message-ID, together with a warning.
  std::vector<int32_t> ids = store->body_part_ids_for_url("mid:three@example.com/part1");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, both);
  EXPECT_THAT(capture.text(), HasSubstr("Warning: The Message-ID/Content-ID format is currently not supported."));
}

} // namespace
} // namespace ks::test
