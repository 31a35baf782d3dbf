/*
 * Builds a locale with localedef into a fresh folder, points LOCPATH there and switches the
 * process to it; the destructor puts back the locale, then LOCPATH, and removes the folder last.
 */
#include "c_library_locale.h"
#include "temp_home.h"

#include <clocale>
#include <cstdlib>

namespace ks::test {

c_library_locale_t::c_library_locale_t(std::string const& language, int category)
  : _category(category), _saved_locale(std::setlocale(category, nullptr))
{
  if(char const* path = std::getenv("LOCPATH"))
  {
    // An unset LOCPATH and an empty one are kept apart: the destructor unsets the first and sets
    // the second again.
    _had_path = true;
    _saved_path = path;
  }
  _folder = make_temp_dir("ks-locale");
  std::string const name = language + ".UTF-8";
  std::string const command = "localedef -i " + language + " -f UTF-8 '" + _folder + "/" + name + "' >/dev/null 2>&1";
  if(std::system(command.c_str()) != 0)
  {
    _why = "Cannot build the " + name + " locale (localedef and the locales package are needed)";
    return;
  }
  ::setenv("LOCPATH", _folder.c_str(), 1);
  if(!std::setlocale(category, name.c_str()))
    _why = "The " + name + " locale built with localedef does not load";
}

c_library_locale_t::~c_library_locale_t()
{
  std::setlocale(_category, _saved_locale.c_str());
  if(_had_path)
    ::setenv("LOCPATH", _saved_path.c_str(), 1);
  else
    ::unsetenv("LOCPATH");
  remove_tree(_folder);
}

} // namespace ks::test
