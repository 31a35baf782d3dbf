/*
 * Looks stored sound strings up in a constant table by exact, case-sensitive comparison; the
 * dictionary reader fetches its string first and sends it through the same lookup.
 */
#include "sound_names.h"

#include "typed_dictionary.h"

#include <array>

namespace vez::toolkit {
namespace {

struct sound_name_t {
  char const* stored;
  char const* theme_name;
};

constexpr std::array<sound_name_t, 2> sound_names{{
  {"/Applications/Mail.app/Contents/Resources/Mail Sent.aiff", "message-sent-email"},
  {"/System/Applications/Mail.app/Contents/Resources/Mail Sent.aiff", "message-sent-email"},
}};

} // namespace

QString sound_theme_name(QString const& stored)
{
  for(sound_name_t const& row : sound_names)
    if(stored == QLatin1String(row.stored))
      return QString::fromLatin1(row.theme_name);
  return stored;
}

QString sound_string_for_key(plist::dictionary_t const& dictionary, std::string const& key)
{
  QString const stored = dict::string_for_key(dictionary, key);
  // Returning null before the lookup lets callers tell a missing value from an empty string.
  return stored.isNull() ? stored : sound_theme_name(stored);
}

} // namespace vez::toolkit
