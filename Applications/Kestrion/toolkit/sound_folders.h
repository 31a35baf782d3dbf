#pragma once
// Where sounds come from on this desktop, and how a stored sound is found:
// - the application's own, "sounds" of the shipped resources (the "Kestrion"
//   group of the sounds pop-up);
// - the user's, "$XDG_DATA_HOME/sounds" (~/.local/share/sounds);
// - the system's, the freedesktop sound theme's "sounds/freedesktop/stereo"
//   in each folder of $XDG_DATA_DIRS.
// Listed files end in ".wav", ".oga", ".ogg", ".aiff" or ".caf" (letter case
// as written); hidden files and folders never are.
//
// A stored sound is a file name (with or without its extension), a path, or
// a freedesktop sound theme name ("message-new-email"); `resolve` finds its
// file in that order: the path itself, the application's, the user's and the
// system's folders, then the theme's files of that name.
//
// Any thread (reads the file system only).
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <vector>

namespace vez::toolkit::sounds {

struct folders_t {
  QString application;
  QString user;
  QStringList system;
};
folders_t default_folders();

struct entry_t {
  QString title;     // the file name without its extension
  QString file_name; // with it
  QString path;
};

// The sound files of one folder in the order the folder lists them; `any_name`
// takes every file whatever its extension. A missing or unreadable folder
// gives none.
std::vector<entry_t> scan(QString const& folder, bool any_name = false);
bool has_sound_extension(QString const& name);

// The file to play for a stored sound; nothing when none is found.
std::optional<QString> resolve(QString const& stored, folders_t const& folders);

// How long a WAV or Ogg Vorbis file plays, in seconds, from its headers;
// nothing for other files and unreadable ones.
std::optional<double> duration(QString const& path);

} // namespace vez::toolkit::sounds
