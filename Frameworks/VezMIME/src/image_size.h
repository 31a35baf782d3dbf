#pragma once
// The pixel size and resolution of an image, read from the first bytes of
// PNG, JPEG (with its JFIF or Exif resolution), GIF, BMP, TIFF and WebP data.
// Only the headers are read; nothing is decoded, and every read is checked
// against the end of the data, so any bytes may be passed.
#include <cstdint>
#include <optional>

struct image_size_t {
  uint32_t width = 0;  // pixels, never 0
  uint32_t height = 0;
  double dpi = 0;      // horizontal dots per inch; 0 when the image does not say
};

// Nothing when the bytes are no image of a known kind or its header is cut.
std::optional<image_size_t> read_image_size(char const* first, char const* last);
