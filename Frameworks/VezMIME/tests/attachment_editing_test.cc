// Attachments of a draft: inserted, renamed, moved and deleted, checked on
// the message written out and read back; undo copies for the store; names
// and hashes of attachments.
#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/strip_seal.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "part_helpers.h"

#include <sys/mman.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ks::test::header;
using ks::test::message;

// The message written out and read back: "type/subtype name" per part
// below the root, depth first.
std::vector<std::string> written_tree(body_part_t& root)
{
  // Writing the draft out and parsing that text anew checks the bytes a reader would get, so
  // headers and boundaries have to agree with the tree in memory.
  auto const again = message(ks::test::generated(root));
  // message() leaves the body undecoded, so every level is decoded before the walk needs the
  // subparts.
  decode_all_parts(*again);
  std::vector<std::string> out;
  foreach_body_part(*again, [&](body_part_t& part, bool&) {
    // The root has no parent and is skipped, so the lists below never show the wrapping
    // multipart/mixed. A part without a name keeps the blank after its type, as in "text/plain ".
    if(part.parent)
      out.push_back(part.mime_type() + " " + part.get_filename(false));
  });
  return out;
}

// Inserts the names in order: index i equals the number of attachments already there, so each one
// goes to the end. With no names the draft stays a bare text/plain message.
std::shared_ptr<body_part_t> draft_with(std::vector<std::string> const& names)
{
  auto root = message("Subject: draft\nContent-Type: text/plain\n\nHello\n");
  for(std::size_t i = 0; i < names.size(); ++i)
  {
    // This string ends with each turn of the loop while tests decode the data later, so
    // insert_attachment has to keep its own copy.
    std::string const body = "data of " + names[i];
    root->insert_attachment(i, names[i], "application", "octet-stream", body.data(), body.data() + body.size());
  }
  return root;
}

TEST(AttachmentEditing, InsertWrapsTheDraftAndPlacesByIndex)
{
  // The first insertion makes the root a multipart and moves the old text into subpart 0. The
  // subject has to stay on the root, while the content type goes along with the text.
  auto root = draft_with({ "a.bin", "b.bin" });
  EXPECT_EQ(root->mime_type(), "multipart/mixed");
  EXPECT_EQ(header(*root, "subject"), "draft");
  std::string const c = "ccc";
  // The index counts attachments, not subparts: 0 lands behind the text, at subpart 1, and pushes
  // a.bin and b.bin back by one.
  body_part_t& inserted = root->insert_attachment(0, "c.bin", "application", "octet-stream", c.data(), c.data() + c.size());
  EXPECT_EQ(&inserted, &root->attachment_at_index(0));
  // Three attachments are present by now, so 3 is the position just past the last one and appends.
  root->insert_attachment(3, "d.bin", "application", "octet-stream", c.data(), c.data() + c.size());
  EXPECT_THAT(written_tree(*root), testing::ElementsAre("text/plain ", "application/octet-stream c.bin",
    "application/octet-stream a.bin", "application/octet-stream b.bin", "application/octet-stream d.bin"));
  EXPECT_EQ(ks::test::decoded(root->subpart(0)), "Hello\n");
  EXPECT_EQ(ks::test::decoded(root->attachment_at_index(1)), "data of a.bin");

  // An alternative stays whole as the first subpart.
  auto alternative = message("Subject: s\nContent-Type: multipart/alternative; boundary=x\n\n--x\n"
    "Content-Type: text/plain\n\nplain\n--x\nContent-Type: text/html\n\n<p>html</p>\n--x--\n");
  alternative->insert_attachment(0, "n.txt", "text", "plain", c.data(), c.data() + c.size());
  // The alternative is listed with its two children ahead of n.txt, which shows that the
  // attachment became its sibling under a new root and not a third alternative.
  EXPECT_THAT(written_tree(*alternative), testing::ElementsAre("multipart/alternative ", "text/plain ",
    "text/html ", "text/plain n.txt"));
}

TEST(AttachmentEditing, ForwardedMessagesWithLongLinesAreReencoded)
{
  // One length on each side of the limit: a line of 256 characters is written as it is, one of 300
  // is not.
  for(std::size_t const length : { 256u, 300u })
  {
    std::string const forwarded = "Subject: fwd\n\n" + std::string(length, 'x') + "\n";
    auto root = draft_with({});
    body_part_t& part = root->insert_attachment(0, "fwd.eml", "message", "rfc822", forwarded.data(),
      forwarded.data() + forwarded.size());
    std::string const written = ks::test::generated(*root);
    // Compares two truths: the unbroken run has to be missing from the written text exactly when
    // the length is 300.
    EXPECT_EQ(written.find(std::string(length, 'x')) == std::string::npos, length == 300) << written;
    ASSERT_EQ(part.num_subparts(), 1u);
    EXPECT_EQ(header(part.subpart(0), "subject"), "fwd");
    // Either way the embedded text reads back the same.
    auto const again = message(written);
    decode_all_parts(*again);
    // Subpart 1 is the attachment behind the text, and its subpart 0 is the embedded message with
    // the forwarded body.
    EXPECT_EQ(ks::test::decoded(again->subpart(1).subpart(0)), std::string(length, 'x') + "\n");
  }
}

// Attachments added as a run end as the same calls one at a time leave
// them: the tree, each part's name, transfer encoding and content, and the
// encodings of the multiparts, also where a signed draft takes them in its
// content.
TEST(AttachmentEditing, AppendedRunMatchesInsertionOneByOne)
{
  struct bytes_t {
    std::string name, type, subtype, data;
  };
  // The explicit length 4 keeps the leading zero byte, which would otherwise end the literal at
  // once. The two messages differ in what they ask of the encoding: one has 8-bit characters, the
  // other a line of 300 characters.
  std::vector<bytes_t> const attachments = {
    { "a.txt", "text", "plain", "plain words\n" },
    { "b.bin", "application", "octet-stream", std::string("\0\1\2\xff", 4) },
    { "c.eml", "message", "rfc822", "Subject: caf\xc3\xa9\n\nun caf\xc3\xa9\n" },
    { "d.eml", "message", "rfc822", "Subject: long\n\n" + std::string(300, 'x') + "\n" },
    { "e.txt", "text", "plain", "last\n" },
  };
  // Gives one line per part, the root included, so that a mismatch names the part. Multiparts show
  // no content of their own, since their parts follow on later lines.
  auto const describe = [](body_part_t& root) {
    std::string out;
    foreach_body_part(root, [&out](body_part_t& part, bool&) {
      out += part.mime_type() + " [" + part.get_filename(false) + "] " + header(part, "content-transfer-encoding") + " " +
        std::to_string(part.depth()) + (part.is_multi_part() ? std::string() : ": " + ks::test::decoded(part)) + "\n";
    });
    return out;
  };
  // The draft is a function because every case needs two equal, separate drafts, one for each way
  // of adding.
  struct case_t {
    char const* what;
    std::function<std::shared_ptr<body_part_t>()> draft;
  };
  case_t const cases[] = {
    { "a text draft", [] { return message("Subject: draft\nContent-Type: text/plain\n\nHello\n"); } },
    { "a draft with attachments", [] { return draft_with({ "first.bin" }); } },
    { "a signed draft", [] {
        // Both flags are set before sign() turns the root into multipart/signed. The attachments
        // added afterwards have to go into the signed content below it.
        auto root = draft_with({ "first.bin" });
        root->subpart(0).to_be_signed = true;
        root->to_be_signed = true;
        root->sign("S/MIME");
        return root;
      } },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.what);
    auto const one_by_one = each.draft();
    for(bytes_t const& attachment : attachments)
    {
      // The count is read again on every turn, so each call appends: the indices run from 0 to 4
      // on the text draft and from 1 to 5 where first.bin is already there.
      body_part_t& part = one_by_one->insert_attachment(one_by_one->number_of_attachments(), attachment.name, attachment.type,
        attachment.subtype, attachment.data.data(), attachment.data.data() + attachment.data.size());
      // A header set on the returned part stands for what a caller does after inserting. The
      // second callback of the run does the same, so the trees stay comparable.
      part.set_header("content-description", attachment.name);
    }
    auto const run = each.draft();
    // One counter for attachments handed out, one for parts reported back. The second callback
    // finds its entry by count alone, so it relies on parts being reported in the order they were
    // supplied.
    std::size_t next = 0, heard = 0;
    run->append_attachments(
      [&](body_part_t::new_attachment_t& attachment) {
        // Returning false ends the run. The test comes before the entry is read, so next never
        // runs past the vector.
        if(next == attachments.size())
          return false;
        bytes_t const& source = attachments[next++];
        attachment.name = source.name;
        attachment.type = source.type;
        attachment.subtype = source.subtype;
        // The attachment owns these bytes, and first and last point into them. They are set after
        // assign() because that may move the buffer.
        attachment.bytes.assign(source.data.begin(), source.data.end());
        attachment.first = attachment.bytes.data();
        attachment.last = attachment.first + attachment.bytes.size();
        return true;
      },
      [&](body_part_t& part) { part.set_header("content-description", attachments[heard++].name); });
    // Catches a part that is never reported or reported twice, which comparing the trees might
    // show less plainly.
    EXPECT_EQ(heard, attachments.size());
    ASSERT_EQ(run->number_of_attachments(), one_by_one->number_of_attachments());
    // The trees in memory are compared first, with encodings and depths, then the messages written
    // from them.
    EXPECT_EQ(describe(*run), describe(*one_by_one));
    EXPECT_EQ(written_tree(*run), written_tree(*one_by_one));
  }
  // The 8-bit message makes its multipart 8-bit, as the comparison shows.
  auto const text_draft = cases[0].draft();
  for(bytes_t const& attachment : attachments)
    text_draft->insert_attachment(text_draft->number_of_attachments(), attachment.name, attachment.type, attachment.subtype,
      attachment.data.data(), attachment.data.data() + attachment.data.size());
  // Both ways could agree on a wrong encoding, so the expected value is also named outright.
  EXPECT_EQ(header(*text_draft, "content-transfer-encoding"), "8bit");
}

TEST(AttachmentEditing, Renaming)
{
  // written_type and disposition are whole header values, so quoting and the order of parameters
  // are checked along with the name.
  struct case_t {
    std::string name, content_type, new_name;
    bool update_type;
    std::string written_type, disposition;
  };
  // The name parameter is taken out and put back last: with old.txt ahead of charset=utf-8, the
  // result has charset first and then the new name, quoted because of its blank. With update_type
  // set, an extension nobody knows gives application/octet-stream, even where the part was
  // text/plain.
  case_t const cases[] = {
    { "same name: disposition only", "application/pdf; name=r.pdf", "r.pdf", false, "application/pdf; name=r.pdf",
      "attachment; filename=r.pdf" },
    { "later parameters stay", "text/plain; name=old.txt; charset=utf-8", "new file.txt", false,
      "text/plain; charset=utf-8; name=\"new file.txt\"", "attachment; filename=\"new file.txt\"" },
    { "type from the extension", "application/octet-stream; name=a.bin", "a.pdf", true,
      "application/pdf; name=a.pdf", "attachment; filename=a.pdf" },
    { "type with a plus sign", "image/svg+xml; name=a.svg", "b.png", true, "image/png; name=b.png",
      "attachment; filename=b.png" },
    { "unknown extension", "text/plain; name=a.txt", "a.unknownext", true,
      "application/octet-stream; name=a.unknownext", "attachment; filename=a.unknownext" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto root = message("Subject: s\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nt\n"
      "--m\nContent-Type: " + c.content_type + "\n\nbody\n--m--\n");
    body_part_t& part = root->attachment_at_index(0);
    part.set_attachment_name(c.new_name, c.update_type);
    EXPECT_EQ(header(part, "content-type"), c.written_type);
    EXPECT_EQ(header(part, "content-disposition"), c.disposition);
    // The name is read back without the quotes that the headers need.
    EXPECT_EQ(part.get_filename(false), c.new_name);
  }
}

TEST(AttachmentEditing, MovingAndDeleting)
{
  struct case_t {
    std::size_t from, to;
    std::vector<std::string> order;
  };
  // The target is the position after the part has been taken out: from 0 1 2, removing 0 leaves 1
  // 2, and placing it at 2 gives 1 2 0. Counted before removal, the same call would give 1 0 2.
  case_t const cases[] = {
    { 0, 2, { "1", "2", "0" } },
    { 2, 0, { "2", "0", "1" } },
    { 1, 1, { "0", "1", "2" } },
  };
  for(case_t const& c : cases)
  {
    auto root = draft_with({ "0", "1", "2" });
    root->move_attachment(c.from, c.to);
    std::vector<std::string> tree = written_tree(*root);
    std::vector<std::string> order;
    // Starts at 1 to pass over the text part. Cutting after the first blank turns
    // "application/octet-stream 0" into "0".
    for(std::size_t i = 1; i < tree.size(); ++i)
      order.push_back(tree[i].substr(tree[i].find(' ') + 1));
    EXPECT_EQ(order, c.order) << c.from << " to " << c.to;
  }

  // A stored draft: parts have store ids.
  auto root = message("Subject: s\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\n"
    "text\n--m\nContent-Type: application/pdf; name=a.pdf\n\npdf\n--m--\n");
  decode_all_parts(*root);
  // The deleted part is looked up by this id later on, so it has to be set before the deletion.
  root->subpart(1).unique_id = 42;
  root->delete_attachment_with_id(0, 42, 1);
  // With the last attachment gone, the multipart is dissolved: the root takes over the type and
  // the content of the remaining text.
  EXPECT_EQ(root->mime_type(), "text/plain");
  EXPECT_EQ(ks::test::decoded(*root), "text");
  // The deleted part stays reachable under its store id, name included, until it is expunged.
  ASSERT_NE(root->deleted_subpart_with_id(42), nullptr);
  EXPECT_EQ(root->deleted_subpart_with_id(42)->get_filename(false), "a.pdf");
  root->expunge_subpart_with_id(42);
  EXPECT_TRUE(root->deleted_subparts.empty());
}

TEST(AttachmentEditing, SignedDraftGetsTheAttachmentInItsContent)
{
  auto root = draft_with({ "a.bin" });
  root->subpart(0).to_be_signed = true;
  root->to_be_signed = true;
  root->sign("S/MIME");
  // The rest means little unless signing has wrapped the draft, hence the assertion.
  ASSERT_EQ(root->mime_type(), "multipart/signed");
  std::string const c = "c";
  // Index 1 counts within the signed content, behind a.bin. The signature layer adds nothing to
  // the count, which comes to 2.
  root->insert_attachment(1, "c.bin", "application", "octet-stream", c.data(), c.data() + c.size());
  EXPECT_EQ(root->number_of_attachments(), 2u);
  root->delete_attachment_with_id(0, root->attachment_at_index(0).unique_id, 2);
  // Once a.bin is deleted, c.bin moves up to index 0.
  EXPECT_EQ(root->attachment_at_index(0).get_filename(false), "c.bin");
}

TEST(AttachmentEditing, UndoCopiesOwnTheirText)
{
  auto root = message("Subject: s\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\n"
    "text\n--m\nContent-Type: multipart/alternative; boundary=n\n\n--n\nContent-Type: text/plain\n\ninner\n--n--\n"
    "--m--\n");
  decode_all_parts(*root);
  root->subpart(1).unique_id = 7;
  body_part_t& readded = root->re_add_subpart_with_index(1);
  // The part left in the tree gets a new id of -2 or lower, while the old version is found under 7
  // among the deleted parts.
  EXPECT_LE(readded.unique_id, -2);
  auto const kept = root->deleted_subpart_with_id(7);
  // The tree is edited afterwards; the copy keeps the stored version.
  std::string const replaced = "new";
  readded.set_body("text", "plain", no_header_value, replaced.data(), replaced.data() + replaced.size(), false);
  // Body and subparts are both replaced, so a copy that shared either with the tree would lose
  // "inner" here.
  readded.subparts.clear();
  EXPECT_EQ(kept->mime_type(), "multipart/alternative");
  ASSERT_EQ(kept->num_subparts(), 1u);
  EXPECT_EQ(ks::test::decoded(kept->subpart(0)), "inner");
  // First and last position are equal when the word is written once. A copy written from its raw
  // text and again from its subparts would hold it twice.
  EXPECT_EQ(ks::test::generated(*kept).find("inner"), ks::test::generated(*kept).rfind("inner"));
  // A part without store id is returned as it is.
  EXPECT_EQ(root->re_add_subpart_with_index(0).unique_id, root->subpart(0).unique_id);

  // Raw text rebuilt for signing lives in the part itself, not in the
  // message's buffer: the copy must still read it after the tree is gone.
  auto signed_root = message("Subject: s\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\n"
    "text\n--m\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\nGr\xC3\xBC\xC3\x9F" "e \n--m--\n");
  decode_all_parts(*signed_root);
  ASSERT_TRUE(signed_root->subpart(1).mark_to_be_signed(true));
  // Makes sure the rebuilt text really is held by the part. Otherwise the checks below would pass
  // without touching this case.
  ASSERT_FALSE(signed_root->subpart(1).temporary_body.empty());
  // Taken before the copy is made, as the text to compare with once the message is gone.
  std::string const written = ks::test::generated(signed_root->subpart(1));
  EXPECT_NE(written.find("quoted-printable"), std::string::npos);
  signed_root->subpart(1).unique_id = 8;
  signed_root->re_add_subpart_with_index(1);
  auto const kept_signed = signed_root->deleted_subpart_with_id(8);
  // Drops the message and its buffer, so whatever the copy reads from here on has to be its own.
  signed_root.reset();
  EXPECT_EQ(ks::test::generated(*kept_signed), written);
  // The blank at the end of the line has to survive as well. The literal is split after \x9F
  // because a hex escape takes in every hex digit that follows, and "e" is one.
  EXPECT_EQ(ks::test::decoded(*kept_signed), "Gr\xC3\xBC\xC3\x9F" "e ");
}

TEST(AttachmentEditing, CleanedUpNames)
{
  struct case_t {
    std::string name, type, subtype, body, expected;
  };
  std::string const seventy(70, 's');
  // 83 bytes in all. A head of 20 bytes would end on the first byte of the first umlaut, so it
  // stops at 19. A tail of 16 would begin on the second byte of the other umlaut, so it starts one
  // byte earlier and has 17.
  std::string const umlauts = std::string(19, 'a') + "\xC3\xBC" + std::string(45, 'b') + "\xC3\xBC" + std::string(15, 'c');
  // A long subject keeps 20 bytes at the head and 16 at the tail, joined by three dots. An empty
  // or absent subject leaves the given name. Repeated endings shrink to one when they match
  // exactly, so r.PDF.pdf stays as it is.
  case_t const cases[] = {
    { "x", "message", "rfc822", "Subject: " + seventy + "\n\nbody", std::string(20, 's') + "..." + std::string(16, 's') + ".eml" },
    { "x", "message", "rfc822", "Subject: short\n\nbody", "short.eml" },
    { "x", "message", "rfc822", "Subject: \n\nbody", "x" },
    { "x", "message", "rfc822", "From: a\n\nbody", "x" },
    // No character is cut: the head stops before the two-byte one, the tail
    // starts at its first byte.
    { "x", "message", "rfc822", "Subject: " + umlauts + "\n\n", std::string(19, 'a') + "..." + "\xC3\xBC" + std::string(15, 'c') + ".eml" },
    { "r.pdf.pdf.pdf", "application", "pdf", "", "r.pdf" },
    { "r.PDF.pdf", "application", "pdf", "", "r.PDF.pdf" },
  };
  for(case_t const& c : cases)
  {
    std::string name = c.name;
    // The name is changed in place, so it is a copy of the case's name.
    cleanup_attachment_name(name, c.type, c.subtype, c.body.data(), c.body.data() + c.body.size());
    EXPECT_EQ(name, c.expected) << c.body;
  }
}

TEST(AttachmentEditing, HashesCoverTheWholeData)
{
  std::string const abc = "abc";
  // The SHA-1 of "abc" in upper-case hex digits. Both functions have to give the same form, since
  // a stored hash is compared with one computed later.
  EXPECT_EQ(hash_for_data(abc.data(), abc.data() + 3), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(hash_for_saved_file(abc), "A9993E364706816ABA3E25717850C26C9CD0D89D");

  // 4 GiB and 3 zero bytes (untouched pages of an anonymous map cost no
  // memory): a 32-bit length would hash 3 bytes.
  std::size_t const size = (std::size_t(1) << 32) + 3;
  // MAP_NORESERVE asks for no swap to be set aside, so that a map of this size is less likely to
  // be refused.
  void* const map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char const* const zeros = static_cast<char const*>(map);
  // This is the value a length cut to 32 bits would give for the whole map too, so the next line
  // has to differ from it.
  EXPECT_EQ(hash_for_data(zeros, zeros + 3), "29E2DCFBB16F63BB0254DF7585A15BB6FB5E927D");
  EXPECT_EQ(hash_for_data(zeros, zeros + size), "C2A34E434EBC0E21D10D44C2C778B2DC631C16DB");
  munmap(map, size);
}

std::string const stored_message = "Subject: stored\nContent-Type: multipart/mixed; boundary=m\n\n--m\n"
  "Content-Type: text/plain\n\ntext\n--m\nContent-Type: application/pdf; name=r.pdf\n"
  "Content-Transfer-Encoding: base64\n\ncGRmIGJ5dGVz\n--m--\n";

// The subparts exist once the message is decoded, so their ids are set after that. The root is 1,
// the text 2 and the PDF 3, the id the tests strip.
std::shared_ptr<body_part_t> stored()
{
  auto root = message(stored_message);
  root->unique_id = 1;
  decode_all_parts(*root);
  root->subpart(0).unique_id = 2;
  root->subpart(1).unique_id = 3;
  return root;
}

TEST(AttachmentStripping, StripAndUndo)
{
  ks::test::temp_home_t home;
  std::string const saved = home.path() + "/Downloads/r 1.pdf";
  // The link and the hash are made from a file that is really there, so it is written before
  // stripping.
  ASSERT_TRUE(path::set_content(saved, "pdf bytes"));
  std::string const url = "file://" + home.path() + "/Downloads/r%201.pdf";

  auto root = stored();
  // The flag chooses between stripping (false) and undoing (true). The last two arguments carry
  // the raw body for undo and stay empty here.
  ASSERT_TRUE(root->strip_subpart_or_undo_with_id(3, false, url, nullptr, 0));
  body_part_t& part = root->subpart(1);
  EXPECT_EQ(ks::test::decoded(part), "[ The attachment \u201Cr.pdf\u201D (9 bytes) was manually removed using Kestrion ]\n"
    "[ Link: " + url + " ]\n");
  // The header holds ${HOME} in place of the home folder, while the placeholder text shows the
  // full URL.
  EXPECT_EQ(header(part, "saved-file-url"), "file://${HOME}/Downloads/r%201.pdf");
  // The hash covers the saved file's content, not the base64 text of the part.
  EXPECT_EQ(header(part, "saved-file-hash"), hash_for_saved_file("pdf bytes"));
  // The part's own headers live on under a "removed-" prefix, from which undo restores them.
  EXPECT_EQ(header(part, "removed-content-type"), "application/pdf; name=r.pdf");
  EXPECT_EQ(header(part, "removed-content-transfer-encoding"), "base64");
  EXPECT_NE(header(part, "removed-attachment-date"), no_header_value);
  // The root has to be written from its parts again because one of them changed. The untouched
  // text part keeps its raw bytes.
  EXPECT_TRUE(root->regenerate_body);
  EXPECT_FALSE(root->subpart(0).regenerate_body);

  // Stripped again: nothing changes.
  std::string const once = ks::test::generated(*root);
  EXPECT_FALSE(root->strip_subpart_or_undo_with_id(3, false, url, nullptr, 0));
  // Forces the root to be written from its parts once more, so equal text shows that the second
  // call left them alone.
  root->regenerate_body = true;
  EXPECT_EQ(ks::test::generated(*root), once);

  // The root's header block is kept as it came; the placeholder reads back.
  EXPECT_TRUE(once.starts_with("Subject: stored\nContent-Type: multipart/mixed; boundary=m\n\n")) << once;
  auto again = message(once);
  decode_all_parts(*again);
  ASSERT_EQ(again->num_subparts(), 2u);
  EXPECT_EQ(ks::test::decoded(again->subpart(0)), "text");
  EXPECT_EQ(again->subpart(1).mime_type(), "text/plain");
  EXPECT_EQ(header(again->subpart(1), "removed-content-type"), "application/pdf; name=r.pdf");

  // Undo over the raw body the caller kept.
  std::string const raw_body = "cGRmIGJ5dGVz\n";
  ASSERT_TRUE(root->strip_subpart_or_undo_with_id(3, true, "", raw_body.data(), raw_body.size()));
  EXPECT_EQ(part.mime_type(), "application/pdf");
  EXPECT_EQ(header(part, "saved-file-url"), no_header_value);
  EXPECT_EQ(header(part, "removed-attachment-date"), no_header_value);
  // Undo puts back the body still in base64, so it is decoded again before the content is
  // compared.
  decode_all_parts(*root);
  EXPECT_EQ(ks::test::decoded(part), "pdf bytes");
  root->regenerate_body = true;
  auto restored = message(ks::test::generated(*root));
  decode_all_parts(*restored);
  EXPECT_EQ(restored->subpart(1).get_filename(false), "r.pdf");
  EXPECT_EQ(ks::test::decoded(restored->subpart(1)), "pdf bytes");
}

TEST(AttachmentStripping, OnlyTheStoresOwnPlaceholdersNameAFileToOpen)
{
  ks::test::temp_home_t home;
  std::string const saved = home.path() + "/Downloads/r 1.pdf";
  ASSERT_TRUE(path::set_content(saved, "pdf bytes"));
  auto root = stored();
  ASSERT_TRUE(root->strip_subpart_or_undo_with_id(3, false, "file://" + home.path() + "/Downloads/r%201.pdf", nullptr, 0));
  EXPECT_TRUE(is_stripped_by_store(root->subpart(1)));
  // The path comes back with ${HOME} filled in and %20 turned into a blank, equal to the file
  // saved above.
  EXPECT_EQ(trusted_saved_file_path(root->subpart(1)), saved);

  // Read back from its stored text, the placeholder is still the store's.
  std::string const text = ks::test::generated(*root);
  auto again = message(text);
  decode_all_parts(*again);
  EXPECT_EQ(trusted_saved_file_path(again->subpart(1)), saved);

  // The same fields in a message from elsewhere name no file: without the
  // seal, with a seal of other values, with a changed URL or date.
  std::string const seal = header(again->subpart(1), "removed-attachment-seal");
  ASSERT_EQ(seal.size(), 64u);
  // Changes the first match in the written text and parses the result. A pattern that is not found
  // fails the test but skips replace(), which would throw on npos. ASSERT cannot be used here
  // because the lambda returns a value.
  auto forged = [&](std::string const& from, std::string const& to) {
    std::string changed = text;
    std::size_t const at = changed.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if(at != std::string::npos)
      changed.replace(at, from.size(), to);
    auto part = message(changed);
    decode_all_parts(*part);
    return part;
  };
  // The zeros have the same length as the real seal, so that case differs in value alone. The last
  // entry puts a digit in front of the hash.
  std::vector<std::shared_ptr<body_part_t>> const forgeries = {
    forged("Removed-Attachment-Seal: " + seal + "\n", ""),
    forged("Removed-Attachment-Seal: " + seal, "Removed-Attachment-Seal: " + std::string(64, '0')),
    forged("Downloads/r%201.pdf", "Downloads/other.pdf"),
    forged("Saved-File-Hash: ", "Saved-File-Hash: 0"),
  };
  for(std::size_t i = 0; i < forgeries.size(); ++i)
  {
    // The changed text still has to parse into two parts, so that the refusal comes from the
    // header values and not from a broken message.
    ASSERT_EQ(forgeries[i]->num_subparts(), 2u) << i;
    EXPECT_FALSE(is_stripped_by_store(forgeries[i]->subpart(1))) << i;
    EXPECT_EQ(trusted_saved_file_path(forgeries[i]->subpart(1)), no_header_value) << i;
  }
  auto const received = message("Content-Type: text/plain\nRemoved-Attachment-Date: Mon, 1 Jan 2024 00:00:00 +0000\n"
    "Saved-File-URL: file:///etc/passwd\nSaved-File-Hash: 00\n\n[ removed ]\n");
  EXPECT_EQ(trusted_saved_file_path(*received), no_header_value);

  // Undone, the part carries neither the seal nor a field made of it.
  ASSERT_TRUE(root->strip_subpart_or_undo_with_id(3, true, "", "cGRmIGJ5dGVz\n", 13));
  EXPECT_EQ(header(root->subpart(1), "removed-attachment-seal"), no_header_value);
  // Undo strips "removed-" from the header names, so a seal that was merely renamed would turn up
  // as "attachment-seal".
  EXPECT_EQ(header(root->subpart(1), "attachment-seal"), no_header_value);
  EXPECT_FALSE(is_stripped_by_store(root->subpart(1)));
}

TEST(AttachmentStripping, WhatIsLeftAlone)
{
  {
    SCOPED_TRACE("missing saved file: no link, still stripped");
    ks::test::temp_home_t home;
    auto root = stored();
    ASSERT_TRUE(root->strip_subpart_or_undo_with_id(3, false, "file://" + home.path() + "/none.pdf", nullptr, 0));
    EXPECT_EQ(ks::test::decoded(root->subpart(1)).find("[ Link:"), std::string::npos);
    EXPECT_EQ(header(root->subpart(1), "saved-file-url"), no_header_value);
    EXPECT_EQ(header(root->subpart(1), "saved-file-hash"), no_header_value);
  }
  {
    SCOPED_TRACE("a folder is no saved file");
    ks::test::temp_home_t home;
    auto root = stored();
    ASSERT_TRUE(root->strip_subpart_or_undo_with_id(3, false, "file://" + home.path(), nullptr, 0));
    EXPECT_EQ(header(root->subpart(1), "saved-file-url"), no_header_value);
  }
  {
    SCOPED_TRACE("decrypted by the analysis");
    auto root = stored();
    // The flag is set on the root, yet it has to keep the part two ids below from being stripped.
    root->is_decrypted = true;
    EXPECT_FALSE(root->strip_subpart_or_undo_with_id(3, false, "", nullptr, 0));
    EXPECT_EQ(root->subpart(1).mime_type(), "application/pdf");
  }
  {
    // The analysis hung the content of signed data below the part that
    // carries it; that content is bytes inside the signed data, so the
    // message as written must stay exactly as it came.
    SCOPED_TRACE("content of signed data opened by the analysis");
    std::string const text = "Subject: opaque\nContent-Type: application/pkcs7-mime; smime-type=signed-data\n"
      "Content-Transfer-Encoding: base64\n\nMIAGCSqGSIb3DQEHAqCAMIACAQE=\n";
    auto root = message(text);
    root->unique_id = 1;
    byte_vector_t content(stored_message.begin(), stored_message.end());
    root->add_body_part(content);
    root->is_security_processed = true;
    body_part_t& mixed = root->subpart(0);
    // Decoding comes before the ids are set, since it creates the subparts that receive them.
    decode_all_parts(mixed);
    mixed.unique_id = 2;
    mixed.subpart(1).unique_id = 3;
    EXPECT_FALSE(root->strip_subpart_or_undo_with_id(3, false, "", nullptr, 0));
    EXPECT_EQ(mixed.subpart(1).mime_type(), "application/pdf");
    // Neither the tree below the signed part nor the written bytes may change after the refused
    // call.
    EXPECT_EQ(ks::test::generated(*root), text);
  }
  {
    SCOPED_TRACE("unknown id, undo without data");
    auto root = stored();
    EXPECT_FALSE(root->strip_subpart_or_undo_with_id(9, false, "", nullptr, 0));
    // Undo on a part that was never stripped reports success and leaves type and content as they
    // were, even without a raw body.
    EXPECT_TRUE(root->strip_subpart_or_undo_with_id(3, true, "", nullptr, 0));
    EXPECT_EQ(root->subpart(1).mime_type(), "application/pdf");
    EXPECT_EQ(ks::test::decoded(root->subpart(1)), "pdf bytes");
  }
}

} // namespace
