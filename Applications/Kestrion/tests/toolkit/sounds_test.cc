// The sound folders, the sounds pop-up and the player it plays through.
#include "../qt_harness.h"

#include <toolkit/sound_folders.h>
#include <toolkit/sound_player.h>
#include <toolkit/sounds_pop_up.h>

#include <test_support/temp_home.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QtEndian>
#include <QtGui/QStandardItemModel>
#include <QtTest/QSignalSpy>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace vez::toolkit;
using testing::ElementsAre;

// A mono 16-bit WAV file of `seconds` of silence at 8000 Hz.
QByteArray wav(double seconds)
{
  quint32 const rate = 8000, data = quint32(seconds * rate) * 2;
  QByteArray bytes("RIFF....WAVEfmt ");
  auto const put32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); bytes.append(b, 4); };
  auto const put16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); bytes.append(b, 2); };
  put32(16); put16(1); put16(1); put32(rate); put32(rate * 2); put16(2); put16(16);
  bytes.append("LIST", 4); put32(4); bytes.append("INFO", 4); // a chunk to step over
  bytes.append("data", 4); put32(data);
  bytes.append(QByteArray(int(data), '\0'));
  qToLittleEndian(quint32(bytes.size() - 8), bytes.data() + 4);
  return bytes;
}

struct sound_tree_t {
  ks::test::temp_home_t home;
  QString root = QString::fromStdString(ks::test::make_memory_temp_dir("ks-sounds"));
  sounds::folders_t folders{ root + "/app", root + "/user-missing", { root + "/system1", root + "/system2" } };

  sound_tree_t()
  {
    write("app/Ping.wav", wav(0.25));
    write("app/Chime.oga", "OggS");
    write("app/notes.txt", "x");
    write("system1/Glass.aiff", "FORM");
    write("system1/Tune.mp3", "ID3");
    write("system1/.Hidden.wav", wav(0.1));
    write("system1/Ping.wav", wav(0.5)); // the same name as the application's
    QDir(root).mkpath("system1/Folder.wav");
    write("system2/Loud.WAV", wav(0.1)); // the extension's case as written
    QFile::link(root + "/app/Ping.wav", root + "/system2/Linked.wav");
  }
  void write(QString const& relative, QByteArray const& bytes) const
  {
    QDir(root).mkpath(QFileInfo(relative).path());
    QFile file(root + "/" + relative);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
};

std::vector<QString> names(std::vector<sounds::entry_t> const& entries)
{
  std::vector<QString> result;
  for(auto const& e : entries)
    result.push_back(e.file_name);
  std::sort(result.begin(), result.end());
  return result;
}

TEST(SoundFolders, ListOnlySoundFilesAndFindStoredSoundsInOrder)
{
  sound_tree_t const tree;
  EXPECT_THAT(names(sounds::scan(tree.folders.application)), ElementsAre("Chime.oga", "Ping.wav"));
  EXPECT_THAT(names(sounds::scan(tree.folders.application, true)), ElementsAre("Chime.oga", "Ping.wav", "notes.txt"));
  // No MP3, no hidden file, no folder; links are followed.
  EXPECT_THAT(names(sounds::scan(tree.root + "/system1")), ElementsAre("Glass.aiff", "Ping.wav"));
  EXPECT_THAT(names(sounds::scan(tree.root + "/system2")), ElementsAre("Linked.wav"));
  EXPECT_TRUE(sounds::scan(tree.folders.user).empty());

  // By name with or without the extension, the application's folder first;
  // by path; nothing for an unknown name or a relative path.
  EXPECT_EQ(sounds::resolve("Ping", tree.folders), tree.root + "/app/Ping.wav");
  EXPECT_EQ(sounds::resolve("Ping.wav", tree.folders), tree.root + "/app/Ping.wav");
  EXPECT_EQ(sounds::resolve("Glass", tree.folders), tree.root + "/system1/Glass.aiff");
  EXPECT_EQ(sounds::resolve(tree.root + "/system1/Ping.wav", tree.folders), tree.root + "/system1/Ping.wav");
  EXPECT_EQ(sounds::resolve("Nothing", tree.folders), std::nullopt);
  EXPECT_EQ(sounds::resolve("../app/Ping.wav", tree.folders), std::nullopt);

  EXPECT_NEAR(sounds::duration(tree.root + "/app/Ping.wav").value_or(0), 0.25, 1e-6);
  EXPECT_EQ(sounds::duration(tree.root + "/app/Chime.oga"), std::nullopt);
  // A file recorded through a pipe could not go back to write its length and
  // keeps the largest one: it plays what it holds, not hours that would keep
  // every later notification with another sound waiting for it.
  QByteArray streamed = wav(0.25);
  qToLittleEndian(quint32(0xFFFFFFFF), streamed.data() + streamed.indexOf("data") + 4);
  tree.write("app/Streamed.wav", streamed);
  EXPECT_NEAR(sounds::duration(tree.root + "/app/Streamed.wav").value_or(0), 0.25, 1e-6);
  // Ogg Vorbis, the theme's format: the rate of the identification header,
  // the samples of the last page.
  auto const page = [](quint64 granule, QByteArray const& body) {
    QByteArray bytes("OggS", 4);
    bytes.append('\0').append('\0');
    char g[8];
    qToLittleEndian(granule, g);
    bytes.append(g, 8).append(QByteArray(13, '\0')).append(body);
    return bytes;
  };
  QByteArray identification("\x01vorbis\0\0\0\0\x02", 12);
  char rate[4];
  qToLittleEndian(quint32(44100), rate);
  identification.append(rate, 4).append(QByteArray(14, '\0'));
  tree.write("app/Theme.oga", page(0, identification) + page(0, "audio") + page(66150, "audio"));
  EXPECT_NEAR(sounds::duration(tree.root + "/app/Theme.oga").value_or(0), 1.5, 1e-9);
}

TEST(SoundFolders, TheShippedSoundsAreListedAndReadable)
{
  sounds::folders_t const shipped = sounds::default_folders();
  ASSERT_FALSE(shipped.application.isEmpty());
  std::vector<sounds::entry_t> const entries = sounds::scan(shipped.application);
  ASSERT_GE(entries.size(), 3u);
  for(auto const& entry : entries) {
    std::optional<double> const seconds = sounds::duration(entry.path);
    ASSERT_TRUE(seconds.has_value()) << entry.file_name.toStdString();
    EXPECT_GT(*seconds, 0.05);
    EXPECT_LT(*seconds, 3.0);
  }
}

struct recording_player_t final : sound_player_t {
  std::vector<QString> played;
  bool play(QString const& path) override
  {
    played.push_back(path);
    return true;
  }
};

struct player_pin_t {
  std::shared_ptr<recording_player_t> player = std::make_shared<recording_player_t>();
  std::shared_ptr<sound_player_t> previous = set_sound_player(player);
  ~player_pin_t() { set_sound_player(previous); }
};

std::vector<QString> items(QComboBox const& box)
{
  std::vector<QString> result;
  for(int i = 0; i < box.count(); ++i) {
    bool const enabled = qobject_cast<QStandardItemModel*>(box.model())->item(i)->isEnabled();
    QString const text = box.itemText(i);
    result.push_back(text.isEmpty() ? QStringLiteral("---") : enabled ? text : "[" + text + "]");
  }
  return result;
}

TEST(SoundsPopUp, ListsTheGroupsUnderHeadersAndSelectsTheStoredSound)
{
  sound_tree_t const tree;
  QDir(tree.root).rename("system2", "gone");
  VezSoundsPopUpButton pop_up;
  pop_up.set_folders(tree.folders);
  // A stored sound shows before the list was built, even one in no folder.
  pop_up.set_selected_sound("/elsewhere/Missing.wav");
  EXPECT_EQ(pop_up.currentText(), "Missing");
  EXPECT_EQ(pop_up.selected_sound(), "Missing.wav");
  pop_up.rebuild();
  std::vector<QString> listed = items(pop_up);
  // The folder's order is not fixed: compare each group as a set.
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_THAT(std::vector<QString>(listed.begin(), listed.begin() + 3), ElementsAre("None", "---", "[Kestrion]"));
  EXPECT_THAT(std::vector<QString>(listed.begin() + 3, listed.begin() + 5), testing::UnorderedElementsAre("Ping", "Chime"));
  EXPECT_EQ(listed[5], "[System]");
  EXPECT_THAT(std::vector<QString>(listed.begin() + 6, listed.end()), testing::UnorderedElementsAre("Ping", "Glass"));
  EXPECT_EQ(pop_up.currentText(), "None"); // the stored sound is in no folder

  // The same name in two folders: selection by name takes the first.
  pop_up.set_selected_sound("Ping.wav");
  pop_up.rebuild();
  EXPECT_EQ(pop_up.currentIndex(), pop_up.findText("Ping"));
  EXPECT_LT(pop_up.currentIndex(), 5);

  // Without "None" and without a stored sound: the first item, a header.
  pop_up.set_allow_no_selection(false);
  pop_up.set_selected_sound(QString());
  pop_up.rebuild();
  EXPECT_EQ(pop_up.currentIndex(), 0);
  EXPECT_EQ(pop_up.currentText(), "Kestrion");
}

TEST(SoundsPopUp, ChoosingPlaysTheSoundAndTellsTheOwner)
{
  sound_tree_t const tree;
  player_pin_t const pin;
  VezSoundsPopUpButton pop_up;
  pop_up.set_folders(tree.folders);
  QSignalSpy told(&pop_up, &VezSoundsPopUpButton::did_select_sound);
  pop_up.rebuild();
  pop_up.choose(pop_up.findText("Glass"));
  EXPECT_EQ(pop_up.selected_sound(), "Glass.aiff");
  EXPECT_THAT(pin.player->played, ElementsAre(tree.root + "/system1/Glass.aiff"));
  // "None" plays nothing and still tells the owner.
  pop_up.choose(pop_up.findText("None"));
  EXPECT_TRUE(pop_up.selected_sound().isEmpty());
  EXPECT_EQ(pin.player->played.size(), 1u);
  EXPECT_EQ(told.count(), 2);
  // Through the keyboard, as a person would: Down from "None" skips the
  // separator and the header to the first sound.
  pop_up.setCurrentIndex(0);
  pop_up.show();
  pop_up.setFocus();
  QTest::keyClick(&pop_up, Qt::Key_Down);
  EXPECT_EQ(pop_up.currentIndex(), 3);
}

TEST(SoundPlayer, StartsAChildWithTheFileAsOneArgument)
{
  // A stand-in "pw-play" first on the path that writes down its arguments.
  QString const bin = QString::fromStdString(ks::test::make_memory_temp_dir("ks-player"));
  QString const record = bin + "/arguments";
  QFile program(bin + "/pw-play");
  ASSERT_TRUE(program.open(QIODevice::WriteOnly));
  program.write(("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".part' && mv '" + record + ".part' '" + record + "'\n").toUtf8());
  program.close();
  program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QByteArray const path = qgetenv("PATH");
  qputenv("PATH", bin.toUtf8() + ":" + path);
  QString const hostile = "/tmp/a file; touch " + bin + "/owned; $(id).wav";
  sound_command_t const command = sound_command(hostile);
  EXPECT_EQ(command.program, bin + "/pw-play");
  EXPECT_TRUE(sound_player().play(hostile));
  bool const ran = ks::test::pump_both([&] { return QFile::exists(record); }, std::chrono::milliseconds(5000));
  qputenv("PATH", path);
  ASSERT_TRUE(ran);
  QFile written(record);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(written.readAll()), "--\n" + hostile + "\n");
  EXPECT_FALSE(QFile::exists(bin + "/owned"));
}

TEST(SoundPlayer, PlaysAShippedSoundWhereASoundServerRuns)
{
  sound_command_t const command = sound_command("x");
  QString const runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  bool const server = !runtime.isEmpty() && (QFile::exists(runtime + "/pulse/native") || QFile::exists(runtime + "/pipewire-0"));
  if(command.program.isEmpty() || !server)
    GTEST_SKIP() << "no sound server here";
  std::optional<QString> const file = sounds::resolve("Ping", sounds::default_folders());
  ASSERT_TRUE(file.has_value());
  QProcess child;
  child.start(command.program, { "--", *file });
  ASSERT_TRUE(child.waitForFinished(10000));
  EXPECT_EQ(child.exitCode(), 0);
}

} // namespace
