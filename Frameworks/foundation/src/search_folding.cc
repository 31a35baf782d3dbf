#include "search_folding.h"

#include "text.h"
#include "utf8_strict.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstdio>

namespace text {
namespace {

// "ı" (U+0131) becomes "i", and the combining dot above (U+0307) that
// folding leaves after an "i" from "İ" goes: both Turkish i's are the
// plain one.
std::string without_turkish_i(std::string folded)
{
  if(folded.find("\xC4\xB1") == std::string::npos && folded.find("i\xCC\x87") == std::string::npos)
    return folded;
  std::string result;
  result.reserve(folded.size());
  for(size_t at = 0; at < folded.size();)
  {
    if(folded.compare(at, 2, "\xC4\xB1") == 0)
    {
      result += 'i';
      at += 2;
    }
    else
    {
      result += folded[at++];
    }
    if(!result.empty() && result.back() == 'i')
    {
      while(folded.compare(at, 2, "\xCC\x87") == 0)
        at += 2;
    }
  }
  return result;
}

// Whether the text is ASCII and letters of U+00C0 to U+00FF other than
// "ß" alone, as in most Western names and paragraphs: those fold as they
// lower (one by one, nothing to compose), and text::lowercase has its
// quick path for them.
bool folds_as_it_lowers(std::string_view text)
{
  for(size_t at = 0; at < text.size(); ++at)
  {
    unsigned char const c = static_cast<unsigned char>(text[at]);
    if(c < 0x80)
      continue;
    unsigned char const next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
    if(c != 0xC3 || next < 0x80 || next > 0xBF || next == 0x9F)
      return false;
    ++at;
  }
  return true;
}

} // namespace

std::string fold_for_search(std::string_view text)
{
  unsigned char bits = 0;
  for(char const c : text)
    bits |= static_cast<unsigned char>(c);
  if(!(bits & 0x80))
    return ascii_lowercase(text);
  if(!utf8::is_well_formed(text) || folds_as_it_lowers(text))
    return lowercase(text);

  UErrorCode status = U_ZERO_ERROR;
  icu::Normalizer2 const* const folding = icu::Normalizer2::getNFKCCasefoldInstance(status);
  std::string folded;
  if(U_SUCCESS(status))
  {
    icu::StringByteSink<std::string> sink(&folded, int32_t(text.size()));
    folding->normalizeUTF8(0, icu::StringPiece(text.data(), int32_t(text.size())), sink, nullptr, status);
  }
  if(U_FAILURE(status))
  {
    // Without the folding data the companion columns get what they always
    // held, and the search folds its constant the same way.
    std::fprintf(stderr, "Warning: Unicode case folding is unavailable (%s); text is only lower-cased.\n", u_errorName(status));
    return lowercase(text);
  }
  return without_turkish_i(std::move(folded));
}

} // namespace text
