/*
 * Checks that distortion replaces the words and numbers of a text with filler while its layout
 * survives. Most tests build a distortion_t on a fixed cycle of random values, so each pick can be
 * predicted, then compare the output with the filler list or with the replacements the object has
 * stored. That store lasts from call to call until distortion is switched off, which is why many
 * cases start with a fresh object. The HTML tests add that markup, attributes and comments stay as
 * they were.
 */
#include <foundation/distortion.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Order and repeats matter here: the picks expected below count through these words as they stand,
// and the filler for long words is their run from \"lorem\" on without the spaces.
std::string const filler_text =
  "a lorem ipsum dolor sit amet consectetur adipisicing elit sed do eiusmod tempor incididunt ut labore et "
  "dolore magna aliqua ut enim ad minim veniam quis nostrud exercitation ullamco laboris nisi ut aliquip ex "
  "ea commodo consequat duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat "
  "nulla pariatur excepteur sint occaecat cupidatat non proident sunt in culpa qui officia deserunt mollit "
  "anim id est laborum";

std::set<std::string> filler_words()
{
  std::set<std::string> words;
  for(size_t start = 0, space; start <= filler_text.size(); start = space + 1)
  {
    // For the last word find returns npos, which min cuts to the text's size; start then becomes
    // size + 1 and the loop ends.
    space = std::min(filler_text.find(' ', start), filler_text.size());
    words.insert(filler_text.substr(start, space - start));
  }
  return words;
}

// A random source that walks a fixed cycle of values.
distortion_random_t cycle(std::vector<long> values)
{
  // The position lives inside the closure and wraps at the end of the list, so a source never runs
  // dry.
  return [values = std::move(values), next = size_t(0)]() mutable { return values[next++ % values.size()]; };
}

// The default argument is built anew for each call, so every object made this way starts at the
// first value, 0.
distortion_t enabled(distortion_random_t random = cycle({ 0, 1'000'000'000, 2'147'483'647, 700'000'000 }))
{
  distortion_t distortion(std::move(random));
  distortion.set_enabled(true);
  return distortion;
}

// Letters become 'a', digits '0'; everything else stays. Distortion must not
// change this shape of an ASCII text.
std::string shape(std::string const& text)
{
  std::string result = text;
  for(char& c : result)
  {
    // Capitals become 'A', so a change of case shows as well. The cast matters because isalpha is
    // undefined for negative char values.
    if(isalpha(static_cast<unsigned char>(c)))
      c = isupper(static_cast<unsigned char>(c)) ? 'A' : 'a';
    else if(isdigit(static_cast<unsigned char>(c)))
      c = '0';
  }
  return result;
}

TEST(Distortion, OffReturnsItsInputUnchanged)
{
  // The shared object must start switched off. The broken HTML and the invalid bytes below show
  // that nothing is parsed or repaired in that state.
  EXPECT_FALSE(distortion_singleton.enabled());
  distortion_t distortion(cycle({ 5 }));
  for(std::string const text : { "Hello World 42", "", "<p>broken &amp; <b>html", "\xFF\xFE invalid" })
  {
    EXPECT_EQ(distortion.distort(text), text);
    EXPECT_EQ(distortion.distort_html(text), text);
  }
  EXPECT_TRUE(distortion.replacements().empty());
}

TEST(Distortion, WordsBecomeFillerOfTheSameLengthAndCase)
{
  auto const words = filler_words();
  std::string const long_filler = "loremipsumdolorsitametconsecteturadipisicing";
  struct case_t {
    std::string word;
    size_t characters;
    enum { lower, capitalised, capitals } form;
  };
  // The count is in characters, not bytes: the first accented word has five bytes but three
  // characters, and the combining mark adds none.
  case_t const cases[] = {
    { "a", 1, case_t::lower },
    { "Hi", 2, case_t::capitalised },
    { "ABC", 3, case_t::capitals },
    { "Meeting", 7, case_t::capitalised },
    { "reprehendere", 12, case_t::lower },
    { "UNDERSTANDING", 13, case_t::capitals },
    { "Internationalisation", 20, case_t::capitalised },
    { "incomprehensibilities", 21, case_t::lower },
    { "\xC3\xA9t\xC3\xA9", 3, case_t::lower },                 // été
    { "\xC3\x89T\xC3\x89", 3, case_t::capitals },             // ÉTÉ
    { "Stra\xC3\x9F" "e", 6, case_t::capitalised },            // Straße
    { "\xD0\x9C\xD0\xB8\xD1\x80", 3, case_t::capitalised },   // Мир
    // An alphabetic combining mark goes with its letter: α with ypogegrammeni.
    { "\xCE\xB1\xCD\x85\xCE\xB2", 2, case_t::lower },
  };
  for(auto const& c : cases)
  {
    // A fresh object for each word, so no case depends on draws or replacements left by the one
    // before.
    auto distortion = enabled();
    std::string const result = distortion.distort(c.word);
    // Filler is ASCII, so the result's byte count equals the character count of the original word.
    ASSERT_EQ(result.size(), c.characters) << c.word;
    std::string lower = result;
    for(char& ch : lower)
      ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // The longest filler word, \"reprehenderit\", has 13 letters. Anything longer takes the start
    // of the joined filler, so 20 characters give \"loremipsumdolorsitam\".
    if(c.characters <= 13)
      EXPECT_TRUE(words.count(lower)) << c.word << " became " << result;
    else
      EXPECT_EQ(lower, long_filler.substr(0, c.characters)) << c.word;

    for(size_t i = 0; i < result.size(); ++i)
    {
      bool const upper = c.form == case_t::capitals || (c.form == case_t::capitalised && i == 0);
      EXPECT_EQ(isupper(static_cast<unsigned char>(result[i])) != 0, upper) << c.word << " became " << result;
    }
  }
}

// A draw from 0 to 2147483647 is scaled onto the candidates: about half the range times 13
// two-letter words is 6.5, so index 6, \"ex\". Digits scale by ten: for \"tel 123\" the first 0
// picks \"sit\", 644245095 gives 3, 2147483647 gives 9, and the cycle wraps to 0.
TEST(Distortion, PicksFillerWordsWithTheRandomSource)
{
  // Two-letter filler words in text order: do ut et ut ad ut ex ea in in eu in id.
  EXPECT_EQ(enabled(cycle({ 0 })).distort("Hi"), "Do");
  EXPECT_EQ(enabled(cycle({ 2'147'483'647 })).distort("Hi"), "Id");
  EXPECT_EQ(enabled(cycle({ 1'073'741'823 })).distort("hi"), "ex");
  // Sources that stray outside their range still pick a word.
  EXPECT_EQ(enabled(cycle({ -5 })).distort("hi"), "do");
  // This value does not fit in 32 signed bits; it must count as too large and pick the last word,
  // not wrap to a negative one and pick the first.
  EXPECT_EQ(enabled(cycle({ 4'294'967'295 })).distort("hi"), "id");
  // Digits are drawn one by one, after the word's filler.
  EXPECT_EQ(enabled(cycle({ 0, 214'748'365 * 3, 2'147'483'647 })).distort("tel 123"), "sit 390");
}

TEST(Distortion, TheSameWordOrNumberGetsTheSameReplacementEverywhere)
{
  auto distortion = enabled(cycle({ 1, 900'000'000, 1'500'000'000, 2'000'000'000, 300'000'000 }));
  std::string const first = distortion.distort("Project Kestrion release 2.10, build 2110 on 10/10");
  std::string const second = distortion.distort("Kestrion 10 Project");

  // Has to hold before the checks below, which cut words and numbers out of the result at their
  // offsets in the input.
  ASSERT_EQ(shape(first), shape("Project Kestrion release 2.10, build 2110 on 10/10"));
  // The digit run 10 gets the same digits each time, 2110 its own.
  std::string const ten = first.substr(27, 2);
  EXPECT_EQ(first.substr(45, 2), ten);
  EXPECT_EQ(first.substr(48, 2), ten);
  EXPECT_EQ(second.substr(9, 2), ten);
  EXPECT_EQ(second.substr(0, 8), first.substr(8, 8));
  EXPECT_EQ(second.substr(12), first.substr(0, 7));

  // Case makes a different entry.
  distortion.distort("project PROJECT");
  // Entries are stored under the original spelling, and a number under its whole digit run, so
  // 2110 does not reuse the entry for 10.
  for(std::string const key : { "Project", "project", "PROJECT", "Kestrion", "10", "2", "2110" })
    EXPECT_TRUE(distortion.replacements().count(key)) << key;
}

TEST(Distortion, KeepsPunctuationSpacingAndSymbols)
{
  auto distortion = enabled();
  std::string const texts[] = {
    "Re: [dev] Meeting at 10:30 -- ok?\n\tCheers,\r\n  Ann (ann@example.org) +1 (555) 010-4477",
    "\"Quoted\" 'text' & <angle> {braces} 50% $3.99 #tag @user ~/path_to/file.txt",
  };
  for(auto const& text : texts)
    EXPECT_EQ(shape(distortion.distort(text)), shape(text)) << text;

  // Symbols outside ASCII stay as they are.
  std::string const result = distortion.distort("\xE2\x82\xAC 5 \xE2\x80\x94 \xF0\x9F\x98\x80 ok");
  // Offsets are in bytes: the euro sign takes 0 to 2, the digit 4, the dash 6 to 8 and the emoji
  // 10 to 13, with \"ok\" ending at 17.
  EXPECT_EQ(result.substr(0, 3), "\xE2\x82\xAC");
  EXPECT_EQ(result.substr(5, 5), " \xE2\x80\x94 ");
  EXPECT_EQ(result.substr(10, 5), "\xF0\x9F\x98\x80 ");
  EXPECT_EQ(result.size(), 17u);
}

TEST(Distortion, SwitchingOffForgetsTheReplacements)
{
  // The first \"Hi\" draws 0 and the one after switching back on draws the maximum. A kept
  // replacement would give \"Do\" again instead of \"Id\".
  distortion_t distortion(cycle({ 0, 2'147'483'647 }));
  EXPECT_TRUE(distortion.toggle());
  EXPECT_EQ(distortion.distort("Hi"), "Do");
  EXPECT_FALSE(distortion.toggle());
  EXPECT_TRUE(distortion.replacements().empty());
  EXPECT_EQ(distortion.distort("Hi"), "Hi");
  EXPECT_TRUE(distortion.toggle());
  EXPECT_EQ(distortion.distort("Hi"), "Id");
}

TEST(Distortion, DistortNumbersReplacesOnlyDigitRuns)
{
  // The given entry is reused without a draw, while 007 is drawn digit by digit and added to the
  // map. Output is appended to, so the leading \"x\" stays, and the superscript two is not taken
  // for a digit.
  distortion_t::replacements_t replacements{ { "42", "17" } };
  std::string output = "x";
  std::string const text = "a42b-42 \xC2\xB2 007";
  distort_numbers(replacements, text.data(), text.data() + text.size(), output, cycle({ 2'147'483'647 }));
  EXPECT_EQ(output, "xa17b-17 \xC2\xB2 999");
  EXPECT_EQ(replacements.at("007"), "999");
}

TEST(DistortionHtml, ChangesOnlyTheTextOfTextNodes)
{
  auto distortion = enabled();
  std::string const html =
    "<div class=\"Greeting\"><p>Hello <a href=\"https://example.org/Secret?id=42\" title=\"Secret\">World</a> 42</p>"
    "<!-- Hidden note 7 --><img src=\"cat.png\" alt=\"Cat\"></div>";
  std::string const result = distortion.distort_html(html);

  EXPECT_EQ(result.find("<!DOCTYPE"), std::string::npos) << result;
  for(std::string const kept : { "class=\"Greeting\"", "href=\"https://example.org/Secret?id=42\"", "title=\"Secret\"",
                                  "<!-- Hidden note 7 -->", "src=\"cat.png\"", "alt=\"Cat\"" })
    EXPECT_NE(result.find(kept), std::string::npos) << kept << " in " << result;
  // The number is searched for with its neighbours because the link's id=42 has to stay.
  for(std::string const gone : { "Hello", "World", ">42<", " 42<" })
    EXPECT_EQ(result.find(gone), std::string::npos) << gone << " in " << result;
  EXPECT_TRUE(distortion.replacements().count("Hello"));
  EXPECT_TRUE(distortion.replacements().count("World"));

  // Raising the first letter makes the expectation hold whether or not the stored filler is
  // already capitalised.
  auto const capitalised = [&](std::string const& word) {
    std::string filler = distortion.replacements().at(word);
    filler[0] = static_cast<char>(toupper(static_cast<unsigned char>(filler[0])));
    return filler;
  };
  std::string const expected = "<p>" + capitalised("Hello") + " <a href=\"https://example.org/Secret?id=42\" title=\"Secret\">" +
                               capitalised("World") + "</a> " + distortion.replacements().at("42") + "</p>";
  EXPECT_NE(result.find(expected), std::string::npos) << result;
}

TEST(DistortionHtml, KeepsDocumentTypeOnlyWhenGivenAndTextOutsideAsciiAsUtf8)
{
  auto distortion = enabled();
  std::string const with_type = distortion.distort_html("<!DOCTYPE html><html><body><p>Hi</p></body></html>");
  EXPECT_TRUE(with_type.starts_with("<!DOCTYPE html>")) << with_type;

  // The literal is split because a hex escape takes in every hex digit after it, and the 5 would
  // become part of the last byte.
  std::string const plain = distortion.distort_html("<p>Caf\xC3\xA9 \xE2\x82\xAC" "5 &amp; more</p>");
  EXPECT_FALSE(plain.starts_with("<!DOCTYPE")) << plain;
  EXPECT_NE(plain.find("\xE2\x82\xAC"), std::string::npos) << plain;
  EXPECT_NE(plain.find(" &amp; "), std::string::npos) << plain;

  // A charset named by the page does not change what comes back.
  std::string const meta = distortion.distort_html(
    "<html><head><meta charset=\"iso-8859-1\"></head><body><p title=\"\xC3\xA9\">\xE2\x82\xAC \xC3\xA9t\xC3\xA9</p></body></html>");
  // In ISO-8859-1 this letter would be the single byte E9 and the euro sign would have no code, so
  // finding the UTF-8 bytes proves that the declared charset was not applied.
  EXPECT_NE(meta.find("title=\"\xC3\xA9\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("<p title=\"\xC3\xA9\">\xE2\x82\xAC "), std::string::npos) << meta;
}

TEST(DistortionHtml, InvalidUtf8DoesNotCutThePageShort)
{
  auto distortion = enabled();
  std::string const result = distortion.distort_html("<p>one \xFF\xFE two</p><p>three</p>");
  EXPECT_NE(result.find("\xFF\xFE"), std::string::npos) << result;
  EXPECT_TRUE(result.ends_with("</p>\n")) << result;
  // An entry for a word of the second paragraph shows that parsing went on past the bad bytes.
  EXPECT_TRUE(distortion.replacements().count("three")) << result;
}

TEST(DistortionHtml, UnparsableInputComesBackUnchanged)
{
  // Distortion is on here, so the unchanged result does not come from the switched-off path.
  auto distortion = enabled();
  EXPECT_EQ(distortion.distort_html(""), "");
  EXPECT_EQ(distortion.distort_html("<!-- only a comment -->"), "<!-- only a comment -->");
}

} // namespace
