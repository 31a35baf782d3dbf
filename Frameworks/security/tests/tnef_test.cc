// Unpacking TNEF attachments: a small TNEF stream built here is expanded by
// the real tnef program; a stand-in program shows how odd listings, refused
// names and files the expansion did not write are handled.
#include <security/tnef.h>

#include <VezMIME/body_part.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <test_support/cpu_time.h>
#include <test_support/small_disk.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

// A TNEF stream: signature, key, version and code page, then per file its
// rendering data, title and bytes. Every attribute is level, id, length,
// data and the 16-bit sum of the data bytes.
std::string tnef_stream(std::vector<std::pair<std::string, std::string>> const& files)
{
  auto u16 = [](uint32_t v) { return std::string{ char(v & 0xff), char(v >> 8 & 0xff) }; };
  auto u32 = [&](uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); };
  auto attribute = [&](char level, uint32_t id, std::string const& data) {
    uint32_t sum = 0;
    for(unsigned char c : data)
      sum += c;
    return std::string(1, level) + u32(id) + u32(static_cast<uint32_t>(data.size())) + data + u16(sum & 0xffff);
  };
  std::string out = u32(0x223E9F78) + u16(1);
  out += attribute(1, 0x00089006, u32(0x00010000));
  out += attribute(1, 0x00069007, u32(1252) + u32(0));
  for(auto const& [name, content] : files)
  {
    out += attribute(2, 0x00069002, u16(1) + u32(0xffffffff) + u32(0) + u16(0) + u16(0));
    out += attribute(2, 0x00018010, name + std::string(1, '\0'));
    out += attribute(2, 0x0006800F, content);
  }
  return out;
}

std::string base64(std::string const& data)
{
  static char const digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for(std::size_t i = 0; i < data.size(); i += 3)
  {
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if(i + 1 < data.size())
      n |= static_cast<unsigned char>(data[i + 1]) << 8;
    if(i + 2 < data.size())
      n |= static_cast<unsigned char>(data[i + 2]);
    out += digits[n >> 18 & 63];
    out += digits[n >> 12 & 63];
    out += i + 1 < data.size() ? digits[n >> 6 & 63] : '=';
    out += i + 2 < data.size() ? digits[n & 63] : '=';
    if(i % 57 == 54)
      out += '\n';
  }
  return out + "\n";
}

// A message whose second part is the TNEF attachment; returns that part.
struct tnef_message_t {
  std::shared_ptr<body_part_t> root;
  body_part_t& tnef() { return root->subpart(1); }
};

tnef_message_t tnef_message(std::string const& stream)
{
  std::string const text = "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                           "--b\nContent-Type: text/plain\n\nsee attachment\n--b\n"
                           "Content-Type: application/ms-tnef; name=\"winmail.dat\"\nContent-Transfer-Encoding: base64\n"
                           "Content-Disposition: attachment; filename=\"winmail.dat\"\n\n" + base64(stream) + "--b--\n";
  byte_vector_t bytes(text.begin(), text.end());
  return { create_body_part(bytes, false) };
}

std::vector<std::string> entries_in(std::string const& folder)
{
  std::vector<std::string> names;
  std::error_code error;
  for(auto const& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename());
  return names;
}

class Tnef : public testing::Test {
protected:
  void SetUp() override
  {
    vez::defaults::reset();
    _folder = ks::test::make_temp_dir("ks-tnef");
  }
  void TearDown() override
  {
    vez::defaults::reset();
    ks::test::remove_tree(_folder);
  }
  void use_program(std::string const& program)
  {
    vez::defaults::register_defaults({ { "environmentVariables",
      plist::array_t{ plist::dictionary_t{ { "name", "KS_TNEF" }, { "value", program } } } } });
  }
  std::string _folder;
};

TEST_F(Tnef, RealProgramUnpacksAttachments)
{
  ASSERT_TRUE(path::is_executable("/usr/bin/tnef")) << "the tnef package is missing";
  std::string const binary("\x00\x01\xff\r\n%PDF", 9);
  auto message = tnef_message(tnef_stream({ { "hello.txt", "Hello TNEF\n" }, { "../evil.txt", "evil" },
    { "my report.pdf", binary } }));
  body_part_t& part = message.tnef();
  std::vector<std::string> const before = entries_in(path::temp());

  EXPECT_TRUE(security::deflate_tnef(part));
  ASSERT_EQ(part.num_subparts(), 1u);
  body_part_t& added = part.subpart(0);
  // "../evil.txt" is written as "..%2Fevil.txt": a name with ".." is refused.
  ASSERT_EQ(added.number_of_attachments(), 2u);
  EXPECT_EQ(added.attachment_at_index(0).get_filename(false), "hello.txt");
  EXPECT_EQ(added.attachment_at_index(1).get_filename(false), "my report.pdf");
  EXPECT_EQ(added.attachment_at_index(1).mime_type(), "application/octet-stream");
  added.attachment_at_index(1).decode_body();
  byte_vector_t const& decoded = added.attachment_at_index(1).decoded_body;
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), binary);

  ASSERT_EQ(part.details[details::tnef].size(), 1u);
  details::entry_t const entry = part.details[details::tnef][0];
  EXPECT_EQ(entry.at("1:result"), "Extracted 2 attachment(s)");
  EXPECT_EQ(entry.at("#priority"), "info");
  EXPECT_EQ(entry.at("MIME type"), "application/ms-tnef");
  EXPECT_EQ(entry.at("filename"), "winmail.dat");
  EXPECT_THAT(entry.at("log"), testing::StartsWith("Command location: /usr/bin/tnef\nList arguments: --unix-paths --list\n"));
  EXPECT_THAT(entry.at("log"), testing::HasSubstr("Warning: Refused file name (..%2Fevil.txt)"));
  EXPECT_THAT(entry.at("log"), testing::EndsWith("2 body parts added"));
  // The working folder is gone.
  EXPECT_EQ(entries_in(path::temp()), before);

  // Handled once: no second run, the entry stays.
  EXPECT_FALSE(security::deflate_tnef(part));
  EXPECT_EQ(part.details[details::tnef][0], entry);
  EXPECT_EQ(part.num_subparts(), 1u);
}

// The files unpacked are held in memory as attachments; beyond what they may
// hold together a file is left out with a warning, and the files before and
// after it that fit are still added.
TEST_F(Tnef, FilesBeyondWhatTheUnpackedFilesMayHoldAreLeftOut)
{
  ASSERT_TRUE(path::is_executable("/usr/bin/tnef")) << "the tnef package is missing";
  std::string const first(1536 * 1024, 'a');
  std::string const large(1024 * 1024, 'b');
  auto message = tnef_message(tnef_stream({ { "first.txt", first }, { "large.bin", large }, { "last.txt", "last\n" } }));
  body_part_t& part = message.tnef();
  ks::test::stderr_capture_t captured;
  EXPECT_TRUE(security::deflate_tnef(part, std::size_t(2) << 20));
  ASSERT_EQ(part.num_subparts(), 1u);
  body_part_t& added = part.subpart(0);
  ASSERT_EQ(added.number_of_attachments(), 2u);
  EXPECT_EQ(added.attachment_at_index(0).get_filename(false), "first.txt");
  EXPECT_EQ(added.attachment_at_index(1).get_filename(false), "last.txt");
  added.attachment_at_index(0).decode_body();
  EXPECT_EQ(added.attachment_at_index(0).decoded_body.size(), first.size());
  std::string const warning = "Warning: Left out 'large.bin': the unpacked files would hold more than 2 MiB";
  EXPECT_EQ(captured.text(), warning + "\n");
  EXPECT_THAT(part.details[details::tnef][0].at("log"), testing::HasSubstr(warning));
  EXPECT_EQ(part.details[details::tnef][0].at("1:result"), "Extracted 2 attachment(s)");
}

// Each file of the stream was added after looking at every file added
// before it, so a stream of thousands of files took time growing with the
// square of their number. Eight times the files take about eight times the
// time now (the program's own work is not counted), and every file is there.
TEST_F(Tnef, ThousandsOfFilesAreAddedInProportionalTime)
{
  ASSERT_TRUE(path::is_executable("/usr/bin/tnef")) << "the tnef package is missing";
  auto const unpack = [](int count) {
    std::vector<std::pair<std::string, std::string>> files;
    for(int i = 0; i < count; ++i)
      files.emplace_back("f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    auto message = tnef_message(tnef_stream(files));
    double const start = ks::test::thread_seconds();
    EXPECT_TRUE(security::deflate_tnef(message.tnef()));
    double const seconds = ks::test::thread_seconds() - start;
    EXPECT_EQ(message.tnef().num_subparts(), 1u);
    if(message.tnef().num_subparts() == 1)
    {
      body_part_t& added = message.tnef().subpart(0);
      EXPECT_EQ(added.number_of_attachments(), size_t(count));
      EXPECT_EQ(added.attachment_at_index(size_t(count - 1)).get_filename(false), "f" + std::to_string(count - 1) + ".txt");
    }
    return seconds;
  };
  int const small = 300;
  double const small_seconds = std::min(unpack(small), unpack(small));
  double const large_seconds = std::min(unpack(8 * small), unpack(8 * small));
  EXPECT_LT(large_seconds, 24 * small_seconds) << small_seconds << " s for " << small << ", " << large_seconds << " s for "
                                               << 8 * small;
}
// The files are unpacked into the temporary folder, here on a disk of its
// own that a large file fills: the real program writes the files before it
// whole, cuts that one short and fails. What it wrote is not attached (a cut
// file would look complete, and be saved as such); the log says why, and the
// winmail.dat stays the message's attachment. A stream that fits the same
// disk is unpacked whole, so the disk is not what refuses the files.
TEST_F(Tnef, FilesADiskFullCutShortAreNotAttached)
{
  ASSERT_TRUE(path::is_executable("/usr/bin/tnef")) << "the tnef package is missing";
  struct row_t {
    char const* what;
    std::size_t large_size;
    std::size_t attachments;
  };
  row_t const rows[] = { { "the files fit", 64 * 1024, 2 }, { "the disk fills", 1024 * 1024, 0 } };
  std::string const disk = _folder + "/runtime";
  ASSERT_TRUE(std::filesystem::create_directory(disk));
  char const* const runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string const saved_runtime = runtime ? runtime : "";
  for(row_t const& row : rows)
  {
    SCOPED_TRACE(row.what);
    std::string const large(row.large_size, 'L');
    auto message = tnef_message(tnef_stream({ { "first.txt", "first\n" }, { "large.bin", large } }));
    body_part_t& part = message.tnef();
    bool extracted = false;
    std::vector<std::string> left_behind;
    ks::test::stderr_capture_t captured;
    std::string const refused = ks::test::run_on_small_disk(disk, "256k", [&] {
      ::setenv("XDG_RUNTIME_DIR", disk.c_str(), 1);
      extracted = security::deflate_tnef(part);
      left_behind = entries_in(path::temp());
    });
    if(runtime)
      ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    if(!refused.empty())
      GTEST_SKIP() << "Note: no small file system of its own can be mounted here (" << refused << ")";

    EXPECT_EQ(extracted, row.attachments > 0);
    EXPECT_TRUE(left_behind.empty()) << left_behind.front();
    details::entry_t const entry = part.details[details::tnef].at(0);
    if(row.attachments == 0)
    {
      EXPECT_EQ(part.num_subparts(), 0u);
      EXPECT_EQ(entry.at("1:result"), "No attachments extracted");
      EXPECT_EQ(entry.at("#priority"), "low");
      EXPECT_THAT(entry.at("log"), testing::HasSubstr("No space left on device"));
      EXPECT_THAT(entry.at("log"), testing::HasSubstr("Error: Unpacking failed after the listing succeeded"));
      EXPECT_THAT(captured.text(), testing::HasSubstr("Error: Unpacking failed after the listing succeeded"));
      continue;
    }
    ASSERT_EQ(part.num_subparts(), 1u);
    body_part_t& added = part.subpart(0);
    ASSERT_EQ(added.number_of_attachments(), row.attachments);
    added.attachment_at_index(1).decode_body();
    EXPECT_EQ(added.attachment_at_index(1).decoded_body.size(), large.size());
  }
}

TEST_F(Tnef, ListingsFromAStandInProgram)
{
  // Records each run, prints the listing of its environment for --list and
  // writes two files (one of them a link) into the folder after --directory.
  std::string const program = _folder + "/tnef";
  std::string const runs = _folder + "/runs";
  std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> '" << runs << "'\n"
                            "case \"$*\" in *--list*) printf '%b' \"$KS_TEST_LISTING\"; echo oops >&2;; esac\n"
                            "for a in \"$@\"; do dir=$a; done\n"
                            "case \"$*\" in *--directory*) printf 'A' > \"$dir/a.bin\"; printf 'C' > \"$dir/caf.bin\";"
                            " ln -s /etc/passwd \"$dir/link\";; esac\n";
  ::chmod(program.c_str(), 0700);

  struct row_t {
    std::string listing;
    std::size_t attachments;
    std::vector<std::string> names;
    std::vector<std::string> log_lines;
  };
  std::vector<row_t> const rows = {
    { "", 0, {}, {} },
    { "\ta.bin\t|\ta.bin\t|\tunknown\n\nno bar\n|b.bin\nx|\n", 1, { "a.bin" },
      { "Warning: Skipped line (no bar)", "Warning: Skipped line (|b.bin)", "Warning: Skipped line (x|)" } },
    { "dir/../../a.bin|a.bin\npasswd|../etc/passwd\nabs|/etc/passwd\nlink|link\nmissing|gone.bin\ncaf\\0351.bin|caf.bin\n", 2,
      { "a.bin", "caf\xC3\xA9.bin" },
      { "Warning: Refused file name (../etc/passwd)", "Warning: Refused file name (/etc/passwd)",
        "No content found for filename: 'link'", "No content found for filename: 'gone.bin'" } },
  };
  for(row_t const& row : rows)
  {
    vez::defaults::reset();
    vez::defaults::register_defaults({ { "environmentVariables", plist::array_t{
      plist::dictionary_t{ { "name", "KS_TNEF" }, { "value", program } },
      plist::dictionary_t{ { "name", "KS_TEST_LISTING" }, { "value", row.listing } } } } });
    std::filesystem::remove(runs);
    auto message = tnef_message(tnef_stream({}));
    body_part_t& part = message.tnef();
    EXPECT_EQ(security::deflate_tnef(part), row.attachments > 0) << row.listing;
    details::entry_t const entry = part.details[details::tnef].at(0);
    EXPECT_EQ(entry.at("#priority"), "low");
    EXPECT_EQ(entry.at("1:result"), row.attachments ? "Extracted " + std::to_string(row.attachments) + " attachment(s)"
                                                     : "No attachments extracted");
    std::vector<std::string> const log = text::split(entry.at("log"), "\n");
    for(std::string const& line : row.log_lines)
      EXPECT_THAT(log, testing::Contains(line)) << row.listing;
    // An empty listing: one run only.
    std::vector<std::string> const run_lines = text::split(text::trim(path::content(runs), "\n"), "\n");
    EXPECT_EQ(run_lines.size(), row.listing.empty() ? 1u : 2u) << row.listing;
    EXPECT_EQ(run_lines[0], "--unix-paths --list");
    if(row.attachments == 0)
    {
      EXPECT_EQ(part.num_subparts(), 0u);
      continue;
    }
    ASSERT_EQ(part.num_subparts(), 1u);
    body_part_t& added = part.subpart(0);
    ASSERT_EQ(added.number_of_attachments(), row.names.size());
    for(std::size_t i = 0; i < row.names.size(); ++i)
      EXPECT_EQ(added.attachment_at_index(i).get_filename(false), row.names[i]);
  }
}

TEST_F(Tnef, MissingProgramAndSavedBodies)
{
  use_program(_folder + "/none");
  auto message = tnef_message(tnef_stream({ { "a.txt", "a" } }));
  EXPECT_FALSE(security::deflate_tnef(message.tnef()));
  details::entry_t const entry = message.tnef().details[details::tnef].at(0);
  EXPECT_EQ(entry.at("1:result"), "No attachments extracted");
  EXPECT_EQ(entry.at("#priority"), "low");
  EXPECT_THAT(entry.at("log"), testing::HasSubstr("Error: "));

  vez::defaults::reset();
  vez::defaults::register_defaults({ { "KsTNEFSaveBodies", true } });
  auto second = tnef_message(tnef_stream({ { "a.txt", "a" } }));
  EXPECT_TRUE(security::deflate_tnef(second.tnef()));
  EXPECT_THAT(second.tnef().details[details::tnef].at(0).at("log"),
    testing::HasSubstr("List arguments: --save-body --body-pref=ALL --unix-paths --list\n"));
}

// A tnef that does not end (a container made to hang it) is ended after
// its time limit, as gpg is: the winmail.dat stays the message's
// attachment, the reason is said, and the program goes on.
TEST_F(Tnef, AProgramThatDoesNotEndIsEndedAfterItsLimit)
{
  std::string const program = _folder + "/tnef";
  std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
  ::chmod(program.c_str(), 0700);
  use_program(program);
  std::chrono::milliseconds const saved = security::tnef_time_limit;
  security::tnef_time_limit = std::chrono::seconds(1);
  auto message = tnef_message(tnef_stream({ { "hello.txt", "Hello TNEF\n" } }));
  body_part_t& part = message.tnef();
  ks::test::stderr_capture_t capture;
  auto const start = std::chrono::steady_clock::now();
  EXPECT_FALSE(security::deflate_tnef(part));
  auto const took = std::chrono::steady_clock::now() - start;
  security::tnef_time_limit = saved;
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(part.num_subparts(), 0u);
  EXPECT_THAT(capture.text(), testing::HasSubstr("was still running after 1 seconds and was ended"));
}

} // namespace
