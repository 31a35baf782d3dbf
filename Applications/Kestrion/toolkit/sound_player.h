#pragma once
// Playing a sound file: the desktop's sound server through a "pw-play" or
// "paplay" child, started with an argument vector (no shell), not waited
// for. Where neither program is installed nothing plays and one "Note: "
// line says so. Tests install a player of their own.
//
// Main thread only.
#include <QtCore/QString>

#include <memory>

namespace vez::toolkit {

class sound_player_t {
public:
  virtual ~sound_player_t() = default;
  // Starts playing the file; false when it could not be started.
  virtual bool play(QString const& path) = 0;
};

// The installed player (the child-process player until another is set).
sound_player_t& sound_player();
// Installs a player; returns the previous one. Null restores the default.
std::shared_ptr<sound_player_t> set_sound_player(std::shared_ptr<sound_player_t> player);

// The child-process player's program and arguments for a file; an empty
// program when none is installed.
struct sound_command_t {
  QString program;
  QStringList arguments;
};
sound_command_t sound_command(QString const& path);

} // namespace vez::toolkit
