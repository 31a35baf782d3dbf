// MIME types and file-name extensions: our own table first, then the
// system's tables (media-types and shared-mime-info), then the content of
// the file.
#include <VezMIME/mime_types.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The type is matched in any letter case, and a type that no table knows gives an empty string.
TEST(MimeTypes, ExtensionForType)
{
  struct case_t {
    std::string type;
    std::string extension;
  };
  case_t const cases[] = {
    { "application/pdf", "pdf" },
    { "Image/JPEG", "jpg" },
    { "text/plain", "txt" },
    { "message/rfc822", "eml" },
    { "text/x-vcard", "vcf" },
    { "application/x-pkcs7-signature", "p7s" },
    { "application/epub+zip", "epub" },        // not in our own table
    { "application/x-pdf", "pdf" },            // an alias of shared-mime-info
    { "application/x-font-afm", "afm" },       // only in shared-mime-info
    { "application/x-no-such-type", "" },
    { "", "" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(mime::extension_for_mime_type(c.type), c.extension) << c.type;
}

// A known extension decides without regard to the content, so "Report.PDF" is a PDF although it
// holds plain text. Content counts only when the extension is absent or unknown.
TEST(MimeTypes, TypeForFile)
{
  std::string const folder = path::join(path::temp(), "types");
  ASSERT_TRUE(path::make_dir(folder));
  // Writes the file and returns its path, so the table below creates its files as it is built. It
  // uses EXPECT because ASSERT cannot be used in a function that returns a value.
  auto const file = [&](std::string const& name, std::string const& content) {
    std::string const file_path = path::join(folder, name);
    EXPECT_TRUE(path::set_content(file_path, content));
    return file_path;
  };
  struct case_t {
    std::string path;
    std::string type;
  };
  // Content that is valid UTF-8 counts as text. "cut" ends in the middle of a two-byte character
  // and "data" is empty, so both are application/octet-stream.
  case_t const cases[] = {
    { file("Report.PDF", "not really a pdf"), "application/pdf" },
    { file("photo.jpeg", ""), "image/jpeg" },
    { file("message.eml", ""), "message/rfc822" },
    { file("book.epub", ""), "application/epub+zip" },
    { file("font.afm", ""), "application/x-font-afm" },
    { file("notes", "caf\xC3\xA9 notes\n"), "text/plain" },
    { file("data", ""), "application/octet-stream" },
    { file("binary.zzqx", std::string("\x00\xFF\xFE", 3)), "application/octet-stream" },
    { file("cut", "caf\xC3"), "application/octet-stream" },
    { file("text.zzqx", "plain text"), "text/plain" },
    // Nothing can be read: unknown, not text.
    { path::join(folder, "missing"), "application/octet-stream" },
    { folder, "application/octet-stream" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(mime::mime_type_for_filepath(c.path), c.type) << c.path;
}

// The split is at the first slash, so "application/vnd.a/b" keeps "vnd.a/b" whole. A missing slash
// gives the missing-value marker twice, which differs from the empty subtype of "text/".
TEST(MimeTypes, Split)
{
  std::string const none = no_header_value;
  EXPECT_EQ(mime::split("text/plain"), std::make_pair(std::string("text"), std::string("plain")));
  EXPECT_EQ(mime::split("text/"), std::make_pair(std::string("text"), std::string()));
  EXPECT_EQ(mime::split("text"), std::make_pair(none, none));
  EXPECT_EQ(mime::split("application/vnd.a/b"), std::make_pair(std::string("application"), std::string("vnd.a/b")));
}

} // namespace
