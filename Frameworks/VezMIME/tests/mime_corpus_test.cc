// Our reading of real-world-shaped messages against an independent one:
// Python's email package, run by this test through tests/mime_tree.py. For
// each message of data/mime, and for a generated message with a 20 MB
// attachment, both sides list every part in pre-order with its content type,
// its number of subparts, its file name and its decoded size; the lists must
// be equal.
#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/transfer_codecs.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/process_environment.h>
#include <foundation/process_exec.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include "python_tree.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ks::test::our_tree;
using ks::test::python_trees;

// A message with a 20 MB attachment of reproducible bytes; returns them.
std::string write_large_message(std::string const& file)
{
  std::minstd_rand random(20);
  std::string attachment(20 * 1024 * 1024, '\0');
  for(char& byte : attachment)
    byte = static_cast<char>(random() >> 7);

  std::string encoded;
  encode_base64(attachment.begin(), attachment.end(), encoded);
  std::string text =
    "From: sender@example.org\nSubject: Large\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"large\"\n\n"
    "--large\nContent-Type: text/plain\n\nThe archive is attached.\n"
    "--large\nContent-Type: application/x-tar; name=\"archive.tar\"\n"
    "Content-Disposition: attachment; filename=\"archive.tar\"\nContent-Transfer-Encoding: base64\n\n";
  text.reserve(text.size() + encoded.size() * 78 / 76 + 64);
  for(std::size_t i = 0; i < encoded.size(); i += 76)
    text.append(encoded, i, 76).push_back('\n');
  text += "--large--\n";
  path::set_content(file, text);
  return attachment;
}

TEST(MimeCorpus, PartTreesAgreeWithPythonsEmailPackage)
{
  std::vector<std::string> files;
  for(auto const& entry : fs::directory_iterator(KS_TEST_DATA + "/mime"))
  {
    if(entry.path().extension() == ".eml")
      files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 30u);

  std::string const folder = ks::test::make_temp_dir("ks-mime-corpus");
  std::string const large = folder + "/large_attachment.eml";
  std::string const attachment = write_large_message(large);
  files.push_back(large);

  auto const python = python_trees(files);
  ASSERT_EQ(python.size(), files.size());
  for(auto const& file : files)
  {
    SCOPED_TRACE(fs::path(file).filename().string());
    auto const it = python.find(file);
    ASSERT_NE(it, python.end());
    EXPECT_EQ(our_tree(file), it->second);
  }

  // Beyond the size, the large attachment decodes to exactly its bytes.
  std::string const text = path::content(large);
  auto const root = parse_body(text.data(), text.data() + text.size(), true);
  ASSERT_EQ(root->num_subparts(), 2u);
  auto const& decoded = root->subpart(1).decoded_body;
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), attachment.begin(), attachment.end()));
  ks::test::remove_tree(folder);
}

} // namespace
