// Computed columns of the store: attachment counts, security state, file-name
// extensions, digests of the raw message and format-string columns, read
// through the oracle manager like any column.
#include "database_fixture.h"

#include <store/filename_extension_oracle.h>
#include <store/format_string_oracle.h>
#include <store/sha256_oracle.h>

#include <query/query.h>

#include <gmock/gmock.h>

#include <unistd.h>

using namespace ks::test;

namespace {

// Builds a raw message whose parts are separated by `bb` lines. Anything nested in a part needs a
// boundary of its own (`aa`, `mm` and `ss` below), because a `--bb` line inside it would end that
// part early. Text passed as `headers` goes in right before Content-Type, so it has to end with a
// newline.
std::string multipart(std::string const& type, std::vector<std::string> const& parts, std::string const& headers = "")
{
  std::string text = "From: Anna <anna@example.com>\nSubject: Parts\nMIME-Version: 1.0\n" + headers + "Content-Type: " + type + "; boundary=bb\n\n";
  for(std::string const& part : parts)
    text += "--bb\n" + part + "\n";
  return text + "--bb--\n";
}

std::string const plain_part = "Content-Type: text/plain\n\nText.\n";
std::string const html_part = "Content-Type: text/html\n\n<p>Text.</p>\n";
std::string const pdf_part = "Content-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\nPDF\n";
std::string const png_part = "Content-Type: image/png\n\nPNG\n";
// Joins the two strings above while the globals are being set up, which works because globals of
// one source file are initialised in order of definition. Moved above them, it would read strings
// not yet constructed.
std::string const alternative_part = "Content-Type: multipart/alternative; boundary=aa\n\n--aa\n" + plain_part + "\n--aa\n" + html_part + "\n--aa--\n";

class virtual_oracles_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    open();
  }
  // Looks the column up by name on each call, so columns that a test adds itself are read the same
  // way as the others. The lookup result is dereferenced unchecked: the name must be one the
  // manager can resolve.
  std::string value(int32_t id, std::string const& field)
  {
    return store->oracle_manager.oracle_for_field_string(field)->get_value_for_msg_id(id);
  }
};

TEST_F(virtual_oracles_test, attachment_counts)
{
  struct case_t {
    char const* name;
    std::string text;
    char const* count;
  };
  std::string const mixed = "Content-Type: multipart/mixed; boundary=mm\n\n--mm\n" + plain_part + "\n--mm\n" + pdf_part + "\n--mm--\n";
  // The counts depend on the container as well as the part. A png beside plain text counts in
  // multipart/mixed (the next test expects 1) but not in multipart/report. Under multipart/signed
  // the pdf inside `mixed` gives 1 and the signature adds nothing, while the same `mixed` without
  // a second part gives 0.
  case_t const cases[] = {
    { "alternative body and a pdf", multipart("multipart/mixed", { alternative_part, pdf_part }), "1" },
    { "and a png", multipart("multipart/mixed", { alternative_part, pdf_part, png_part }), "2" },
    { "plain text", plain_message("plain"), "0" },
    { "plain text as attachment", "Subject: a\nContent-Type: text/plain\nContent-Disposition: attachment\n\nx\n", "1" },
    { "calendar", "Subject: c\nContent-Type: text/calendar\n\nBEGIN:VCALENDAR\n", "1" },
    { "no content type", "Subject: n\n\nbody\n", "0" },
    { "signed attachment", multipart("multipart/signed", { mixed, "Content-Type: application/pgp-signature\n\nSIG\n" }), "1" },
    { "signed with one part", multipart("multipart/signed", { mixed }), "0" },
    { "encrypted, not decrypted", multipart("multipart/encrypted", { "Content-Type: application/pgp-encrypted\n\nVersion: 1\n", "Content-Type: application/octet-stream\n\nDATA\n" }), "0" },
    { "opaque S/MIME", "Subject: s\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data\n\nDATA\n", "0" },
    { "unknown multipart", multipart("multipart/report", { plain_part, png_part }), "0" },
  };
  for(case_t const& c : cases)
  {
    int32_t const id = add(c.text);
    EXPECT_EQ(value(id, "#attachments-count"), c.count) << c.name;
  }
}

TEST_F(virtual_oracles_test, a_subparts_new_content_type_reaches_the_count_of_its_message)
{
  int32_t const id = add(multipart("multipart/mixed", { plain_part, png_part }));
  // Parts take the ids after their message in order: the root is `id`, the plain text `id + 1`,
  // the png `id + 2`.
  int32_t const image = id + 2;
  // One query object is kept through both changes, so its existing set has to follow the header of
  // a subpart.
  query::query_t* const one = store->query_manager.query_for_query_string("#attachments-count = 1");
  ASSERT_EQ(value(id, "#attachments-count"), "1");
  ASSERT_TRUE(one->current_set().contains(id));

  {
    database::coalesce_t const scope(*store, "retype");
    store->set_header(image, "content-type", "text/plain");
    // The new count is readable while the scope is still open; the query's set is checked only
    // after the scope has closed.
    EXPECT_EQ(value(id, "#attachments-count"), "0");
  }
  EXPECT_FALSE(one->current_set().contains(id));
  {
    database::coalesce_t const scope(*store, "retype");
    // This time nothing reads the count inside the scope, so the update must not depend on such a
    // read.
    store->set_header(image, "content-type", "image/gif");
  }
  EXPECT_EQ(value(id, "#attachments-count"), "1");
  EXPECT_TRUE(one->current_set().contains(id));
}

TEST_F(virtual_oracles_test, signed_and_encrypted_parts)
{
  // A null pointer means that the column has no value for the part. It is swapped for
  // `no_header_value` before comparing, as a string can't be compared with a null pointer.
  struct case_t {
    std::string content_type;
    char const* encrypted;
    char const* signed_;
  };
  case_t const cases[] = {
    { "application/pkcs7-mime; smime-type=enveloped-data", "yes", nullptr },
    { "application/x-pkcs7-mime", "yes", nullptr },
    { "application/pkcs7-mime; smime-type=signed-data", nullptr, "yes" },
    { "application/pdf", nullptr, nullptr },
    { "text/plain", nullptr, nullptr },
  };
  for(case_t const& c : cases)
  {
    int32_t const id = add("Subject: s\nContent-Type: " + c.content_type + "\n\nDATA\n");
    EXPECT_EQ(value(id, "#encrypted"), c.encrypted ? c.encrypted : no_header_value) << c.content_type;
    EXPECT_EQ(value(id, "#signed"), c.signed_ ? c.signed_ : no_header_value) << c.content_type;
  }
  int32_t const signed_root = add(multipart("multipart/signed", { plain_part, "Content-Type: application/pgp-signature\n\nSIG\n" }));
  EXPECT_EQ(value(signed_root, "#signed"), "yes");
  EXPECT_EQ(value(signed_root + 1, "#signed"), no_header_value);
  // Only the part itself counts: a signed part below a mixed root leaves the
  // root without a value.
  int32_t const wrapped = add(multipart("multipart/mixed", { "Content-Type: multipart/signed; boundary=ss\n\n--ss\n" + plain_part + "\n--ss\nContent-Type: application/pgp-signature\n\nS\n\n--ss--\n" }));
  EXPECT_EQ(value(wrapped, "#signed"), no_header_value);
  EXPECT_EQ(value(wrapped + 1, "#signed"), "yes");
}

TEST_F(virtual_oracles_test, file_name_extensions)
{
  store->oracle_manager.add_oracle(new filename_extension_oracle_t(store->oracle_manager.database_path(), &store->oracle_manager));
  int32_t const id = add(multipart("multipart/mixed", {
    "Content-Type: application/pdf\nContent-Disposition: attachment; filename=REPORT.PDF\n\nPDF\n",
    "Content-Type: image/jpeg\n\nJPEG\n",
    "Content-Type: application/x-unheard-of\n\nX\n",
    plain_part,
  }));
  // The extension keeps the case of the name, hence ".PDF". The other three parts have no file
  // name and get theirs from the content type, with ".bin" for an unknown one.
  store->set_header(id + 1, "#filename", "REPORT.PDF");
  EXPECT_EQ(value(id + 1, "##filename_extension"), ".PDF");
  EXPECT_EQ(value(id + 2, "##filename_extension"), ".jpg");
  EXPECT_EQ(value(id + 3, "##filename_extension"), ".bin");
  EXPECT_EQ(value(id + 4, "##filename_extension"), ".txt");
}

TEST_F(virtual_oracles_test, digest_of_the_raw_message_and_a_retry_once_it_can_be_read)
{
  // Checks the helper against the well-known digest of "abc" first, since the expected digests
  // below come from the same helper.
  EXPECT_EQ(sha256_hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  store->oracle_manager.add_oracle(new sha256_oracle_t(store->oracle_manager.database_path(), store.get()));
  int32_t const id = add(plain_message("digest"));
  save();
  std::string const raw = raw_text(id);
  // With an empty text, both sides could agree on the digest of zero bytes and prove nothing.
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(value(id, "##sha256"), sha256_hex(raw.data(), raw.size()));

  int32_t const lost = add(plain_message("lost"));
  save();
  std::string const file = file_of(lost);
  std::string const content = read_file(file);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  store->expunge_body_part_for_msg(lost);
  {
    stderr_capture_t quiet;
    EXPECT_EQ(value(lost, "##sha256"), "unavailable");
  }
  write_file(file, content);
  // The value was already read as "unavailable", so this shows that a failed read doesn't stick
  // once the file is back.
  store->expunge_body_part_for_msg(lost);
  EXPECT_EQ(value(lost, "##sha256"), sha256_hex(content.data(), content.size()));
}

TEST_F(virtual_oracles_test, a_format_string_column_follows_its_fields)
{
  oracle_manager_t& columns = store->oracle_manager;
  columns.add_oracle(new format_string_oracle_t(columns.database_path(), "#summary", "${subject} by ${from.name:-nobody}", &columns));
  int32_t const id = add(plain_message("First"));
  // Has no From header, so `${from.name:-nobody}` falls back to "nobody".
  int32_t const anonymous = add("Subject: Quiet\n\nx\n");
  EXPECT_EQ(value(id, "#summary"), "First by Anna");
  EXPECT_EQ(value(anonymous, "#summary"), "Quiet by nobody");
  // Lower case on purpose: the match with "Second" below shows that `~` ignores case here.
  query::query_t* const query = store->query_manager.query_for_query_string("#summary ~ 'second'");
  EXPECT_TRUE(query->current_set().empty());
  {
    database::coalesce_t const scope(*store, "rename");
    store->set_header(id, "subject", "Second");
  }
  EXPECT_EQ(value(id, "#summary"), "Second by Anna");
  EXPECT_TRUE(query->current_set().contains(id));
}

} // namespace
