/*
 * Finds the pixel size and horizontal resolution of an image by trying one format reader after
 * another on a bounds-checked window over the caller's bytes. A reader that does not find its own
 * signature gives nothing, and the next one is tried. The readers share no state; a size they find
 * goes through make, which refuses a zero width. The JPEG reader also hands its Exif block to the
 * TIFF reader, which can therefore be asked for the resolution alone.
 */
#include "image_size.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// A window on the data: every read checks that it lies inside.
class bytes_t {
public:
  bytes_t(unsigned char const* data, size_t size) : _data(data), _size(size) { }

  size_t size() const { return _size; }
  // Subtracts instead of adding, so that a huge length from the data cannot wrap around: with 20
  // bytes, offset 8 and length 0xFFFFFFFF the test is 0xFFFFFFFF <= 12. The offset is tested first
  // because the subtraction would wrap for one beyond the end.
  bool has(size_t offset, size_t length) const { return offset <= _size && length <= _size - offset; }
  bool starts_with(size_t offset, char const* text, size_t length) const
  {
    return has(offset, length) && std::memcmp(_data + offset, text, length) == 0;
  }
  bytes_t sub(size_t offset, size_t length) const
  {
    if(!has(offset, 0))
      return bytes_t(_data, 0);
    return bytes_t(_data + offset, std::min(length, _size - offset));
  }

  // A byte outside the window reads as 0. The wider reads are built on this one, so a number cut
  // by the end comes out partly zero; readers call has first where that matters.
  uint32_t u8(size_t offset) const { return has(offset, 1) ? _data[offset] : 0; }
  uint32_t be16(size_t offset) const { return u8(offset) << 8 | u8(offset + 1); }
  uint32_t le16(size_t offset) const { return u8(offset) | u8(offset + 1) << 8; }
  uint32_t be32(size_t offset) const { return be16(offset) << 16 | be16(offset + 2); }
  uint32_t le32(size_t offset) const { return le16(offset) | le16(offset + 2) << 16; }
  uint32_t le24(size_t offset) const { return le16(offset) | u8(offset + 2) << 16; }

private:
  unsigned char const* _data;
  size_t _size;
};

double dpi_of_pixels_per_metre(uint32_t ppm)
{
  // Files store whole dots per metre; 5669 is 144 dpi, 2835 is 72.
  return ppm ? std::round(ppm * 0.0254) : 0;
}

std::optional<image_size_t> make(uint32_t width, uint32_t height, double dpi)
{
  if(width == 0)
    return std::nullopt;
  return image_size_t{ width, height, dpi };
}

std::optional<image_size_t> png(bytes_t const& data)
{
  if(!data.starts_with(0, "\x89PNG\r\n\x1a\n", 8) || !data.starts_with(12, "IHDR", 4) || !data.has(16, 8))
    return std::nullopt;
  double dpi = 0;
  // The resolution chunk comes before the image data; each step moves on by
  // at least the 12 bytes of a chunk's frame.
  for(size_t offset = 8; data.has(offset, 8);)
  {
    // Counts the chunk's data only; the 4-byte length, the 4-byte name and the 4-byte checksum
    // make up the other 12 bytes of the step.
    size_t const length = data.be32(offset);
    if(data.starts_with(offset + 4, "IDAT", 4) || data.starts_with(offset + 4, "IEND", 4))
      break;
    // The data starts at offset + 8 with the dots across, then the dots down, then the unit at
    // offset + 16. Unit 1 is the metre; without it the numbers are only a ratio.
    if(data.starts_with(offset + 4, "pHYs", 4) && length >= 9 && data.has(offset + 8, 9) && data.u8(offset + 16) == 1)
      dpi = dpi_of_pixels_per_metre(data.be32(offset + 8));
    // A chunk that runs past the end stops the search for a resolution, but the size checked at
    // the top is still returned.
    if(!data.has(offset + 12, length))
      break;
    offset += 12 + length;
  }
  return make(data.be32(16), data.be32(20), dpi);
}

std::optional<image_size_t> gif(bytes_t const& data)
{
  if(!(data.starts_with(0, "GIF87a", 6) || data.starts_with(0, "GIF89a", 6)) || !data.has(6, 4))
    return std::nullopt;
  return make(data.le16(6), data.le16(8), 0);
}

std::optional<image_size_t> bmp(bytes_t const& data)
{
  if(!data.starts_with(0, "BM", 2) || !data.has(14, 4))
    return std::nullopt;
  uint32_t const header = data.le32(14);
  if(header == 12 && data.has(18, 4))
    return make(data.le16(18), data.le16(20), 0);
  if(header < 16 || !data.has(18, 8))
    return std::nullopt;
  auto const width = static_cast<int32_t>(data.le32(18));
  auto const height = static_cast<int32_t>(data.le32(22)); // negative: stored top down
  // INT32_MIN has no positive counterpart, so negating it below would overflow.
  if(width <= 0 || height == INT32_MIN)
    return std::nullopt;
  double const dpi = header >= 40 && data.has(38, 4) ? dpi_of_pixels_per_metre(data.le32(38)) : 0;
  return make(width, height < 0 ? -height : height, dpi);
}

// The size and resolution in a TIFF structure (a TIFF file, or the Exif
// block of a JPEG): the tags of the first directory.
std::optional<image_size_t> tiff_tags(bytes_t const& data, bool need_size)
{
  // The byte order holds for every later number, and offsets count from the start of this window,
  // so an Exif block must be passed from these letters on.
  bool const little = data.starts_with(0, "II*\0", 4);
  if(!little && !data.starts_with(0, "MM\0*", 4))
    return std::nullopt;
  auto const u16 = [&](size_t offset) { return little ? data.le16(offset) : data.be16(offset); };
  auto const u32 = [&](size_t offset) { return little ? data.le32(offset) : data.be32(offset); };

  size_t const directory = u32(4);
  if(!data.has(directory, 2))
    return std::nullopt;
  uint32_t width = 0, height = 0, unit = 2;
  double resolution = 0;
  size_t const count = u16(directory);
  if(!data.has(directory + 2, 12 * count))
    return std::nullopt; // a cut directory may lack the height
  for(size_t i = 0; i < count; ++i)
  {
    size_t const entry = directory + 2 + 12 * i;
    uint32_t const tag = u16(entry), type = u16(entry + 2);
    // A SHORT fills only the first two of the four value bytes. Read as a LONG in big-endian data,
    // a width of 640 (02 80 00 00) would become 41943040.
    uint32_t const value = type == 3 ? u16(entry + 8) : u32(entry + 8); // SHORT or LONG
    if(tag == 256)
      width = value;
    else if(tag == 257)
      height = value;
    else if(tag == 296)
      unit = value;
    else if(tag == 282 && type == 5) // RATIONAL, stored at an offset
    {
      size_t const offset = u32(entry + 8);
      uint32_t const denominator = data.has(offset, 8) ? u32(offset + 4) : 0;
      if(denominator)
        resolution = static_cast<double>(u32(offset)) / denominator;
    }
  }
  double dpi = 0;
  if(unit == 2)
    dpi = resolution;
  else if(unit == 3)
    dpi = std::round(resolution * 2.54);
  // An Exif block need not give a size. The 1 by 1 here only fills the result, of which jpeg uses
  // the dpi.
  if(!need_size)
    return image_size_t{ 1, 1, dpi };
  return make(width, height, dpi);
}

std::optional<image_size_t> jpeg(bytes_t const& data)
{
  if(!data.starts_with(0, "\xFF\xD8", 2))
    return std::nullopt;
  double jfif_dpi = 0, exif_dpi = 0;
  // Each segment moves the offset on by at least two bytes.
  for(size_t offset = 2; data.has(offset, 2);)
  {
    if(data.u8(offset) != 0xFF)
      return std::nullopt;
    uint32_t const marker = data.u8(offset + 1);
    offset += 2;
    if(marker == 0xFF) // fill byte
    {
      // Steps back onto the second 0xFF, which may itself begin a marker: FF FF E0 is read again
      // as FF E0.
      --offset;
      continue;
    }
    if(marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
      continue; // markers without a segment
    if(marker == 0xD9 || marker == 0xDA) // end of image, or image data before any frame
      return std::nullopt;
    // The length counts its own two bytes but not the marker, hence the minimum of 2 and the
    // length - 2 bytes of content.
    size_t const length = data.be16(offset);
    if(length < 2 || !data.has(offset, length))
      return std::nullopt;
    bytes_t const segment = data.sub(offset + 2, length - 2);
    bool const frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if(frame)
    {
      if(!segment.has(0, 5))
        return std::nullopt;
      // Height comes before width, after one byte of sample precision. JFIF wins over Exif, but a
      // JFIF segment without a real unit leaves jfif_dpi at 0 and lets the Exif value through.
      return make(segment.be16(3), segment.be16(1), jfif_dpi ? jfif_dpi : exif_dpi);
    }
    if(marker == 0xE0 && segment.starts_with(0, "JFIF\0", 5) && segment.has(5, 7))
    {
      uint32_t const units = segment.u8(7), density = segment.be16(8);
      if(units == 1)
        jfif_dpi = density;
      else if(units == 2)
        jfif_dpi = std::round(density * 2.54);
    }
    else if(marker == 0xE1 && segment.starts_with(0, "Exif\0\0", 6))
    {
      if(auto const exif = tiff_tags(segment.sub(6, segment.size()), false))
        exif_dpi = exif->dpi;
    }
    offset += length;
  }
  return std::nullopt;
}

std::optional<image_size_t> webp(bytes_t const& data)
{
  if(!data.starts_with(0, "RIFF", 4) || !data.starts_with(8, "WEBP", 4))
    return std::nullopt;
  if(data.starts_with(12, "VP8 ", 4) && data.starts_with(23, "\x9d\x01\x2a", 3) && data.has(26, 4))
    return make(data.le16(26) & 0x3FFF, data.le16(28) & 0x3FFF, 0);
  if(data.starts_with(12, "VP8L", 4) && data.u8(20) == 0x2F && data.has(21, 4))
  {
    // Two 14-bit fields, each holding the size less one: 640 by 480 is stored as 639 and 479.
    uint32_t const bits = data.le32(21);
    return make((bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1, 0);
  }
  if(data.starts_with(12, "VP8X", 4) && data.has(24, 6))
    return make(data.le24(24) + 1, data.le24(27) + 1, 0);
  return std::nullopt;
}

} // namespace

std::optional<image_size_t> read_image_size(char const* first, char const* last)
{
  if(!first || !last || last <= first)
    return std::nullopt;
  bytes_t const data(reinterpret_cast<unsigned char const*>(first), static_cast<size_t>(last - first));
  for(auto reader : { png, jpeg, gif, bmp, webp })
  {
    if(auto size = reader(data))
      return size;
  }
  return tiff_tags(data, true);
}
