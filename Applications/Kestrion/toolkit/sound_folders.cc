/*
 * Finds sound files by name in the application's, the user's and the system's folders, lists the
 * sounds of one folder, and works out from a file's bytes how long it plays. default_folders
 * gathers the folders from the resources and the XDG variables, and resolve walks them in that
 * order. An empty folder string stands for no folder, and a sound not found or a length not worked
 * out comes back as nullopt.
 */
#include "sound_folders.h"

#include <foundation/application.h>
#include <foundation/no_header_value.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QtEndian>

#include <algorithm>
#include <array>

namespace vez::toolkit::sounds {
namespace {

// This is also the order of search: with bell.wav and bell.ogg side by side, "bell" finds
// bell.wav. Comparison is case-sensitive, so "bell.WAV" does not count as having an extension.
std::array<QLatin1String, 5> const extensions = { QLatin1String(".wav"), QLatin1String(".oga"), QLatin1String(".ogg"),
  QLatin1String(".aiff"), QLatin1String(".caf") };

QString data_home()
{
  QString const home = qEnvironmentVariable("XDG_DATA_HOME");
  if(!home.isEmpty() && QDir::isAbsolutePath(home))
    return home;
  return QDir::homePath() + QStringLiteral("/.local/share");
}

QStringList data_dirs()
{
  QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
  if(dirs.isEmpty())
    dirs = QStringLiteral("/usr/local/share:/usr/share");
  QStringList result;
  for(QString const& dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    if(QDir::isAbsolutePath(dir) && !result.contains(dir))
      result.append(dir);
  }
  return result;
}

std::optional<QString> find_in(QString const& folder, QString const& name)
{
  if(folder.isEmpty())
    return std::nullopt;
  QFileInfo const exact(QDir(folder).filePath(name));
  // The exact name counts only with a known extension, so a file called just "bell" is not found
  // by that name.
  if(has_sound_extension(name) && exact.isFile())
    return exact.filePath();
  for(QLatin1String const extension : extensions) {
    QFileInfo const candidate(QDir(folder).filePath(name + extension));
    if(candidate.isFile())
      return candidate.filePath();
  }
  return std::nullopt;
}

std::optional<double> wav_duration(QByteArray const& bytes)
{
  // RIFF chunks: "fmt " gives the byte rate, "data" the length.
  if(bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
    return std::nullopt;
  quint32 byte_rate = 0;
  qsizetype at = 12;
  for(int guard = 0; guard < 64 && at + 8 <= bytes.size(); ++guard) {
    QByteArray const id = bytes.mid(at, 4);
    quint32 const size = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
    // The byte rate stands 8 bytes into the chunk's body, 16 from its start, so 20 bytes must be
    // there. It has to be read before "data" is reached, or there is no duration.
    if(id == "fmt " && at + 20 <= bytes.size())
      byte_rate = qFromLittleEndian<quint32>(bytes.constData() + at + 16);
    else if(id == "data") {
      // A file written through a pipe keeps the largest length its writer
      // could not go back to correct: what plays is what the file holds.
      qsizetype const held = std::min<qsizetype>(qsizetype(size), bytes.size() - (at + 8));
      return byte_rate ? std::optional<double>(double(held) / byte_rate) : std::nullopt;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14.
    at += 8 + qsizetype(size) + (size & 1);
  }
  return std::nullopt;
}

std::optional<double> vorbis_duration(QByteArray const& bytes)
{
  // The identification header gives the sample rate, the last page's
  // granule position the number of samples.
  qsizetype const header = bytes.indexOf("\x01vorbis");
  if(!bytes.startsWith("OggS") || header < 0 || header + 16 > bytes.size())
    return std::nullopt;
  // The rate follows 7 bytes of packet type and name, 4 of version and 1 of channels, which puts
  // it at 12.
  quint32 const rate = qFromLittleEndian<quint32>(bytes.constData() + header + 12);
  qsizetype const last = bytes.lastIndexOf("OggS");
  // A page starts with its version, 0.
  if(rate == 0 || last < 0 || last + 14 > bytes.size() || bytes.at(last + 4) != 0)
    return std::nullopt;
  // The position follows the 4-byte mark, the version and the flags, which puts it at 6. With
  // 88200 samples at a rate of 44100 the result is 2 seconds; a page that carries -1 for no
  // position gives none.
  qint64 const samples = qFromLittleEndian<qint64>(bytes.constData() + last + 6);
  return samples > 0 ? std::optional<double>(double(samples) / rate) : std::nullopt;
}

} // namespace

folders_t default_folders()
{
  folders_t folders;
  std::string const shipped = vez::application_t::resources("sounds");
  if(!is_no_header_value(shipped))
    folders.application = QString::fromStdString(shipped);
  folders.user = data_home() + QStringLiteral("/sounds");
  for(QString const& dir : data_dirs())
    folders.system.append(dir + QStringLiteral("/sounds/freedesktop/stereo"));
  return folders;
}

bool has_sound_extension(QString const& name)
{
  for(QLatin1String const extension : extensions) {
    if(name.endsWith(extension))
      return true;
  }
  return false;
}

std::vector<entry_t> scan(QString const& folder, bool any_name)
{
  std::vector<entry_t> entries;
  if(folder.isEmpty())
    return entries;
  QDir const dir(folder);
  // Hidden names are left out by the filter; links are followed.
  for(QString const& name : dir.entryList(QDir::Files, QDir::Unsorted)) {
    if(name.startsWith(QLatin1Char('.')) || (!any_name && !has_sound_extension(name)))
      continue;
    // Only the last extension is dropped: "door.open.wav" is listed as "door.open".
    entries.push_back({ QFileInfo(name).completeBaseName(), name, dir.filePath(name) });
  }
  return entries;
}

std::optional<QString> resolve(QString const& stored, folders_t const& folders)
{
  if(stored.isEmpty())
    return std::nullopt;
  // An absolute path is taken whatever its extension. A relative one with a slash, such as
  // "../bell.wav", is refused, so that names stay within the folders searched below.
  if(QDir::isAbsolutePath(stored))
    return QFileInfo(stored).isFile() ? std::optional<QString>(stored) : std::nullopt;
  if(stored.contains(QLatin1Char('/')))
    return std::nullopt;
  QStringList search = { folders.application, folders.user };
  search.append(folders.system);
  // The first hit wins, so a shipped sound hides a user's sound of the same name.
  for(QString const& folder : search) {
    if(std::optional<QString> found = find_in(folder, stored))
      return found;
  }
  return std::nullopt;
}

std::optional<double> duration(QString const& path)
{
  QFile file(path);
  // The whole file is read into memory, so larger ones are turned down first; exactly 64 MiB still
  // passes.
  if(!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024 * 1024)
    return std::nullopt;
  QByteArray const bytes = file.readAll();
  if(std::optional<double> seconds = wav_duration(bytes))
    return seconds;
  return vorbis_duration(bytes);
}

} // namespace vez::toolkit::sounds
