#pragma once
// Sound settings as stored ("sound" values of rules, counters and the
// preferences): a sound theme name, a file path, or one of the other
// platform's system sounds, which imported settings carry by path. This
// desktop plays sounds by freedesktop sound theme name, so the system sounds
// the program names map to theme names through one table:
//
//   stored                                                   theme name
//   ".../Mail.app/Contents/Resources/Mail Sent.aiff"         "message-sent-email"
//   (both the older "/Applications" and "/System/Applications" paths)
//
// Any other value comes back unchanged. Any thread.
#include <foundation/plist.h>

#include <QtCore/QString>

#include <string>

namespace vez::toolkit {

// The sound string under a key: a null QString when the value is missing or
// not a string, else the string with a known system sound as its theme name.
QString sound_string_for_key(plist::dictionary_t const& dictionary, std::string const& key);

// The theme name for a stored sound value; the value itself when the table
// has no row for it.
QString sound_theme_name(QString const& stored);

} // namespace vez::toolkit
