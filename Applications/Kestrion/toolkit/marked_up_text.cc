/*
 * Turns UTF-8 text and byte ranges into a QString plus format runs counted in the QString's own
 * units. The overload without a format calls the one with it, which copies ASCII text in one go
 * and builds other text piece by piece. Both paths walk the ranges once, with a mark of how far
 * they have come. The converter at the end lets a QVariant holding a marked_name_t be read as
 * marked-up text.
 */
#include "marked_up_text.h"

#include "colors.h"
#include "strings.h"

#include <algorithm>
#include <string>

namespace {

// Appends a piece of the UTF-8 text and answers where it starts and how many
// characters it takes.
std::pair<int, int> append_piece(QString& out, std::string_view piece)
{
  // Start and length come from the output's size, so they count UTF-16 units: "é" is two bytes but
  // has length 1.
  int const start = static_cast<int>(out.size());
  QString converted = vez::toolkit::to_qt(std::string(piece));
  out += converted.isNull() ? QStringLiteral("?") : converted;
  return {start, static_cast<int>(out.size()) - start};
}

} // namespace

QTextCharFormat matched_text_format()
{
  QTextCharFormat marked;
  marked.setBackground(vez::toolkit::matched_text_background_color());
  marked.setUnderlineStyle(QTextCharFormat::SingleUnderline);
  marked.setUnderlineColor(vez::toolkit::matched_text_underline_color());
  return marked;
}

attributed_text_t CreateAttributedStringWithMarkedUpRanges(std::string_view text, vez::rank_ranges_t const& ranges)
{
  return CreateAttributedStringWithMarkedUpRanges(text, ranges, matched_text_format());
}

attributed_text_t CreateAttributedStringWithMarkedUpRanges(std::string_view text, vez::rank_ranges_t const& ranges, QTextCharFormat const& marked)
{
  // ASCII text, most names, is converted once: its byte offsets are its
  // character positions and no piece can be cut inside a character.
  if(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    attributed_text_t result{QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())), {}};
    std::size_t done = 0;
    for(auto const& [from, to] : ranges) {
      // Clamping to `done` keeps overlapping ranges from marking a letter twice, and clamping to
      // the size cuts a range at the end: in 10 bytes, 8 to 15 becomes 8 to 10.
      std::size_t const start = std::clamp(from, done, text.size());
      std::size_t const end = std::clamp(to, start, text.size());
      if(end > start)
        result.formats.push_back({static_cast<int>(start), static_cast<int>(end - start), marked});
      done = end;
    }
    return result;
  }

  attributed_text_t result;
  std::size_t done = 0;
  for(auto const& [from, to] : ranges) {
    std::size_t const start = std::clamp(from, done, text.size());
    std::size_t const end = std::clamp(to, start, text.size());
    if(start > done)
      append_piece(result.text, text.substr(done, start - done));
    if(end > start) {
      auto const [at, length] = append_piece(result.text, text.substr(start, end - start));
      result.formats.push_back({at, length, marked});
    }
    done = end;
  }
  if(done < text.size())
    append_piece(result.text, text.substr(done));
  return result;
}

void register_marked_name_conversion()
{
  // The local static registers once however often this is called; Qt refuses a second converter
  // for the same pair of types.
  static bool const registered = QMetaType::registerConverter<marked_name_t, attributed_text_t>(&marked_name_t::marked_up);
  (void)registered;
}
