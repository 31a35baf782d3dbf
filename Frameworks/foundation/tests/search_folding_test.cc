#include <foundation/search_folding.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// What a person types and what the mail holds fold to one form, and the
// typed word is then found inside the longer text it is part of.
TEST(SearchFolding, TypedWordsMeetTheTextAsWritten)
{
  struct case_t {
    char const* written;
    char const* typed;
  };
  case_t const cases[] = {
    { "Ο δρόμος", "δρόμοσ" },              // final sigma typed as the medial one
    { "Ο δρόμος", "ΔΡΌΜΟΣ" },              // and in capitals
    { "ΟΔΟΣΤΡΩΜΑ", "οδοσ" },               // a capital sigma inside a word
    { "το οδόστρωμα", "ΟΔΌΣ" },            // a word typed in capitals that ends in sigma
    { "İstanbul'da", "istanbul" },         // Turkish dotted capital I
    { "İSTANBUL", "İstanbul" },
    { "KIRMIZI elma", "kırmızı" },         // Turkish capitals written with a plain I
    { "kırmızı elma", "KIRMIZI" },
    { "Diyarbakır", "diyarbakir" },        // dotless i typed without its keyboard
    { "Straße", "STRASSE" },               // sharp s and its capital spelling
    { "STRAẞE", "straße" },
    { "die Straße", "strasse" },
    { "ﬁnal", "final" },                   // ligatures
    { "eﬃcient", "EFFICIENT" },
    { "Ｍａｉｌ", "mail" },                // full-width forms
    { "ﾊﾟｽﾜｰﾄﾞ", "パスワード" },           // half-width katakana
    { "e\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9" }, // accent written apart or precomposed
    { "in\xC2\xAD" "for\xC2\xAD" "ma\xC2\xAD" "tion", "information" }, // soft hyphens
    { "HELLO World", "hello world" },
    { "ÀÉÎÕÜ", "àéîõü" },
  };
  ks::test::stderr_capture_t capture;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(std::string(c.written) + " / " + c.typed);
    std::string const text = text::fold_for_search(c.written);
    std::string const word = text::fold_for_search(c.typed);
    EXPECT_NE(text.find(word), std::string::npos) << text << " does not hold " << word;
    // Folding what is folded changes nothing: the companion columns hold
    // folded text, and a constant folds once.
    EXPECT_EQ(text::fold_for_search(text), text);
  }
  EXPECT_EQ(capture.text(), "");
}

TEST(SearchFolding, WhatStaysApart)
{
  struct case_t {
    char const* one;
    char const* other;
  };
  case_t const cases[] = {
    { "café", "cafe" },        // diacritics are letters of their own
    { "über", "uber" },
    { "ç", "c" },
    { "σ", "ο" },
  };
  for(case_t const& c : cases)
    EXPECT_NE(text::fold_for_search(c.one), text::fold_for_search(c.other)) << c.one << " / " << c.other;
}

// Western text takes a quicker way than the Unicode tables: each character
// of U+0080 to U+00FF folds as it does beside a letter that needs them.
TEST(SearchFolding, TheQuickWayFoldsAsTheTablesDo)
{
  std::string const beside = "\xC4\x81"; // U+0101, lower case already
  for(unsigned code = 0x80; code <= 0xFF; ++code)
  {
    std::string const character = { char(0xC0 | (code >> 6)), char(0x80 | (code & 0x3F)) };
    std::string const word = "Ab" + character + "Cd";
    EXPECT_EQ(text::fold_for_search(word) + beside, text::fold_for_search(word + beside)) << std::hex << code;
  }
}

TEST(SearchFolding, AsciiAndTextThatIsNoUtf8)
{
  EXPECT_EQ(text::fold_for_search("Hello, WORLD 42!"), "hello, world 42!");
  EXPECT_EQ(text::fold_for_search(""), "");
  EXPECT_EQ(text::fold_for_search(std::string("A\0B", 3)), std::string("a\0b", 3));
  ks::test::stderr_capture_t capture;
  // As the companion columns always held such text: nothing.
  EXPECT_EQ(text::fold_for_search("caf\xE9 ABC"), "");
  EXPECT_NE(capture.text().find("Warning: "), std::string::npos);
}

} // namespace
