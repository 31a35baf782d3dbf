/*
 * Checks how extended attributes are set, read, listed and removed through the path functions. The
 * tests share a fixture that gives each one a fresh folder with a small file in it. Some results
 * are read back a second time with a plain system call, so that a mistake made alike in writing
 * and reading, such as a wrong name prefix, cannot cancel itself out. Where failure reports
 * matter, standard error is captured before the calls under test.
 */
#include "file_test_support.h"

#include <foundation/path_attributes.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <sys/xattr.h>
#include <unistd.h>

namespace {


// Takes the full name as the kernel knows it and adds no prefix. A failed read gives "(none)",
// which keeps an absent attribute apart from one that is present with an empty value. A value
// longer than 256 bytes would also read as "(none)", because getxattr fails when the buffer is too
// small.
std::string raw_attribute(std::string const& path, char const* name)
{
  char buffer[256];
  ssize_t const len = ::getxattr(path.c_str(), name, buffer, sizeof(buffer));
  return len < 0 ? "(none)" : std::string(buffer, len);
}

class Attributes : public ::testing::Test {
protected:
  void SetUp() override
  {
    file = dir / "file";
    ks::test::write_file(file, "x");
  }
  ks::test::scratch_t dir;
  std::string file;
};

TEST_F(Attributes, SetGetAndRemoveInTheUserNamespace)
{
  EXPECT_EQ(path::get_attr(file, "com.example.color"), no_header_value);

  // The explicit length of 4 carries the NUL byte into the string; built from the literal alone it
  // would stop at "re".
  path::set_attr(file, "com.example.color", std::string("re\0d", 4));
  EXPECT_EQ(path::get_attr(file, "com.example.color"), std::string("re\0d", 4));
  EXPECT_EQ(raw_attribute(file, "user.com.example.color"), std::string("re\0d", 4));

  path::set_attr(file, "user.xdg.tags", "work"); // an explicit prefix is not doubled
  EXPECT_EQ(raw_attribute(file, "user.xdg.tags"), "work");
  EXPECT_EQ(path::get_attr(file, "xdg.tags"), "work");

  // An empty value is really stored, as the raw read shows, but get_attr answers with the same
  // marker as for an attribute that does not exist.
  path::set_attr(file, "empty", "");
  EXPECT_EQ(raw_attribute(file, "user.empty"), "");
  EXPECT_EQ(path::get_attr(file, "empty"), no_header_value);

  // Setting the marker is how an attribute is removed.
  path::set_attr(file, "com.example.color", no_header_value);
  EXPECT_EQ(raw_attribute(file, "user.com.example.color"), "(none)");
  EXPECT_EQ(path::get_attr(file, "com.example.color"), no_header_value);
}

TEST_F(Attributes, LinksAreFollowed)
{
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  path::set_attr(dir / "link", "via", "link");
  EXPECT_EQ(raw_attribute(file, "user.via"), "link");
  EXPECT_EQ(path::get_attr(dir / "link", "via"), "link");
  EXPECT_EQ(path::attributes(dir / "link"), (std::map<std::string, std::string>{ { "via", "link" } }));
}

TEST_F(Attributes, MapsReadAndWrite)
{
  EXPECT_TRUE(path::attributes(file).empty());
  EXPECT_TRUE(path::set_attributes(file, { }));
  // The "empty" entry is accepted for writing yet is left out of the map that is read back, in
  // line with get_attr.
  ASSERT_TRUE(path::set_attributes(file, { { "a", "1" }, { "b", std::string("\x00\xff", 2) }, { "empty", "" } }));
  EXPECT_EQ(path::attributes(file), (std::map<std::string, std::string>{ { "a", "1" }, { "b", std::string("\x00\xff", 2) } }));

  ks::test::stderr_capture_t err;
  // The map is a list of changes and not the whole new state: "b" is not named here and must
  // survive, while "a" goes and "c" is added.
  ASSERT_TRUE(path::set_attributes(file, { { "a", no_header_value }, { "never-set", no_header_value }, { "c", "3" } }));
  EXPECT_EQ(path::attributes(file), (std::map<std::string, std::string>{ { "b", std::string("\x00\xff", 2) }, { "c", "3" } }));
  EXPECT_EQ(err.text(), ""); // removing a missing attribute is not worth a report
}

TEST_F(Attributes, MissingFilesAreReported)
{
  ks::test::stderr_capture_t err;
  EXPECT_TRUE(path::attributes(dir / "missing").empty());
  EXPECT_FALSE(path::set_attributes(dir / "missing", { { "a", "1" } }));
  EXPECT_TRUE(path::set_attributes(dir / "missing", { })); // nothing to do, nothing opened
  EXPECT_NE(err.text().find("path::attributes: open(\"" + (dir / "missing") + "\"): No such file or directory"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("path::set_attributes: open(\"" + (dir / "missing") + "\"): No such file or directory"), std::string::npos) << err.text();
  EXPECT_EQ(path::get_attr(dir / "missing", "a"), no_header_value);
}

// The kernel's process files keep no extended attributes: such a volume reads
// as having none and takes writes without complaint.
TEST_F(Attributes, FileSystemsWithoutAttributesStaySilent)
{
  std::string const no_attributes = "/proc/self/comm";
  ks::test::stderr_capture_t err;
  EXPECT_TRUE(path::set_attributes(no_attributes, { { "a", "1" }, { "b", no_header_value } }));
  EXPECT_TRUE(path::attributes(no_attributes).empty());
  path::set_attr(no_attributes, "a", "1");
  EXPECT_EQ(path::get_attr(no_attributes, "a"), no_header_value);
  EXPECT_EQ(err.text(), "");
}

} // namespace
