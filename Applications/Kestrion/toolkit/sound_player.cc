/*
 * Keeps one replaceable player in a function-local static, by default one that hands each file to
 * a detached child process. The program is searched for on every play, so one installed while the
 * application runs is found by the next sound.
 */
#include "sound_player.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include <cstdio>

namespace vez::toolkit {
namespace {

class child_sound_player_t final : public sound_player_t {
public:
  bool play(QString const& path) override
  {
    sound_command_t const command = sound_command(path);
    if(command.program.isEmpty()) {
      static bool noted = false;
      if(!noted)
        std::fprintf(stderr, "Note: Neither pw-play nor paplay is installed; sounds are not played\n");
      noted = true;
      return false;
    }
    return QProcess::startDetached(command.program, command.arguments);
  }
};

std::shared_ptr<sound_player_t>& slot()
{
  static std::shared_ptr<sound_player_t> player = std::make_shared<child_sound_player_t>();
  return player;
}

} // namespace

sound_command_t sound_command(QString const& path)
{
  // Order is preference: "paplay" is looked for only when "pw-play" is not found.
  for(char const* const name : { "pw-play", "paplay" }) {
    QString const program = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if(!program.isEmpty())
      // "--" ends the options, so a file name beginning with "-" stays a file.
      return { program, { QStringLiteral("--"), path } };
  }
  return { };
}

sound_player_t& sound_player()
{
  return *slot();
}

std::shared_ptr<sound_player_t> set_sound_player(std::shared_ptr<sound_player_t> player)
{
  // This copy keeps the outgoing player alive after the slot is overwritten, so the caller can put
  // it back later.
  std::shared_ptr<sound_player_t> previous = slot();
  slot() = player ? std::move(player) : std::make_shared<child_sound_player_t>();
  return previous;
}

} // namespace vez::toolkit
