// Image sizes: our header readers against Pillow, which writes an image of
// every kind (tests/image_sizes.py) and says what it reads back; every
// prefix of those files is read too, as a cut attachment would be. Then the
// width a body part is shown at.
#include <VezMIME/body_part.h>
#include <VezMIME/image_size.h>
#include <VezMIME/transfer_codecs.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/process_environment.h>
#include <foundation/process_exec.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct pillow_image_t {
  std::string name;
  uint32_t width = 0, height = 0;
  double dpi = 0;
};

std::vector<pillow_image_t> pillow_images(std::string const& folder)
{
  std::vector<std::string> const arguments{ ks::test::source_path("Frameworks/VezMIME/tests/image_sizes.py"), folder };
  std::string const output = process::vexec(vez::rw_environment(), "/usr/bin/python3", arguments);
  EXPECT_NE(output, no_header_value) << "python3 failed";
  std::vector<pillow_image_t> images;
  std::istringstream lines(output);
  for(pillow_image_t image; lines >> image.name >> image.width >> image.height >> image.dpi;)
    images.push_back(image);
  return images;
}

TEST(ImageSize, AgreesWithPillow)
{
  std::string const folder = path::join(path::temp(), "images");
  ASSERT_TRUE(path::make_dir(folder));
  std::vector<pillow_image_t> const images = pillow_images(folder);
  ASSERT_EQ(images.size(), 18u);
  for(auto const& image : images)
  {
    SCOPED_TRACE(image.name);
    std::string const bytes = path::content(path::join(folder, image.name));
    char const* const first = bytes.data();
    std::optional<image_size_t> const size = read_image_size(first, first + bytes.size());
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, image.width);
    EXPECT_EQ(size->height, image.height);
    EXPECT_EQ(std::round(size->dpi), image.dpi);

    // A cut image gives its size once the header is complete, nothing
    // before; never a different size.
    for(size_t length = 0; length < bytes.size(); ++length)
    {
      std::optional<image_size_t> const cut = read_image_size(first, first + length);
      if(cut)
      {
        EXPECT_EQ(cut->width, image.width) << length;
        EXPECT_EQ(cut->height, image.height) << length;
      }
    }
  }
}

TEST(ImageSize, NoImage)
{
  for(std::string const& bytes : { std::string(), std::string("GIF89a"), std::string("hello, world"),
                                  std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), std::string("BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0\0\0\0\0\1\0\0\0", 26),
                                  std::string("MM\0*\0\0\0\x08\0\0", 10) })
    EXPECT_FALSE(read_image_size(bytes.data(), bytes.data() + bytes.size()).has_value()) << bytes;
}

// A PNG header: the signature, IHDR with the size and, for a resolution, a
// pHYs chunk in dots per metre (chunk checksums are not read).
std::string png(uint32_t width, uint32_t height, uint32_t dots_per_metre)
{
  auto const be32 = [](uint32_t value) {
    return std::string{ static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value) };
  };
  std::string text = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5) + be32(0);
  if(dots_per_metre)
    text += be32(9) + "pHYs" + be32(dots_per_metre) + be32(dots_per_metre) + std::string(1, '\x01') + be32(0);
  return text + be32(0) + "IEND" + be32(0);
}

std::shared_ptr<body_part_t> image_part(std::string const& bytes)
{
  std::string encoded;
  encode_base64(bytes.data(), bytes.data() + bytes.size(), encoded);
  std::string const text = "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\n" + encoded + "\n";
  byte_vector_t raw(text.begin(), text.end());
  return copy_body_part(raw);
}

TEST(ImageSize, WidthOfParts)
{
  struct case_t {
    char const* name;
    std::string bytes;
    int64_t width;
  };
  case_t const cases[] = {
    { "200 x 100 points stored at 400 pixels", png(400, 200, 5669), 200 },
    { "300 pixels at 72 dpi", png(300, 100, 2835), 300 },
    { "no resolution: 72 dpi", png(300, 100, 0), 300 },
    { "301 pixels at 144 dpi are not twice a whole width", png(301, 100, 5669), 301 },
    { "300 dpi: pixels", png(1200, 100, 11811), 1200 },
    { "no image", "plain text", 0 },
  };
  for(auto const& c : cases)
  {
    auto const part = image_part(c.bytes);
    EXPECT_EQ(part->get_image_width(), c.width) << c.name;
    EXPECT_EQ(part->image_width, c.width) << c.name;
  }

  // The width is computed once.
  auto const part = image_part(png(400, 200, 5669));
  part->image_width = 7;
  EXPECT_EQ(part->get_image_width(), 7);
}

} // namespace
