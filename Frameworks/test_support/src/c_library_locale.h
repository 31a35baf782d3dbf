#pragma once
// Runs a test under the C library's locale of a real language, for code the
// C library's formatting and parsing could make follow the user's language
// (a decimal comma, German month names). Test machines carry only C and
// C.UTF-8, so the locale is built with localedef into a scratch folder that
// LOCPATH names. The locale and LOCPATH are restored at the end.
#include <string>

namespace ks::test {

class c_library_locale_t {
public:
  // `language` as "de_DE" (its UTF-8 form is built); `category` as
  // LC_NUMERIC, or LC_ALL as Qt's application object sets it.
  c_library_locale_t(std::string const& language, int category);
  ~c_library_locale_t();
  c_library_locale_t(c_library_locale_t const&) = delete;
  c_library_locale_t& operator=(c_library_locale_t const&) = delete;

  // Whether the locale is in force; when not, why() says what was missing
  // (for GTEST_SKIP).
  bool loaded() const { return _why.empty(); }
  std::string const& why() const { return _why; }

private:
  int _category;
  std::string _folder;
  std::string _saved_locale;
  bool _had_path = false;
  std::string _saved_path;
  std::string _why;
};

} // namespace ks::test
