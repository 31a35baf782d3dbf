// The "Open With" menu: which applications are listed and in what order,
// and that nothing runnable opens without asking or keeps an execute bit.
#include "../qt_harness.h"

#include <toolkit/open_with_menu.h>

#include <test_support/temp_home.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtWidgets/QMenu>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>

namespace {

using namespace vez::toolkit;
using testing::ElementsAre;

open_with::application_t app(char const* id, char const* name, char const* path = "/usr/share/applications/x.desktop",
  char const* version = "???")
{
  open_with::application_t a;
  a.id = id;
  a.name = name;
  a.path = path;
  a.version = version;
  return a;
}

std::vector<QString> titles(std::vector<open_with::application_t> const& list)
{
  std::vector<QString> result;
  for(auto const& a : list)
    result.push_back(open_with::display_name(a));
  return result;
}

TEST(OpenWith, ListsWhatOpensEveryDocumentDefaultFirstThenByName)
{
  auto const viewer = app("viewer.desktop", "Viewer"), editor = app("editor.desktop", "Editor"),
             paint = app("paint.desktop", "Paint");
  // One document: its default first, the rest by name.
  EXPECT_THAT(titles(open_with::order({ { { paint, viewer, editor }, QString("viewer.desktop") } })),
    ElementsAre("Viewer (default)", "Editor", "Paint"));
  // Two documents with different defaults: only what opens both, no default.
  EXPECT_THAT(titles(open_with::order({ { { paint, viewer, editor }, QString("viewer.desktop") },
                { { editor, viewer }, QString("editor.desktop") } })),
    ElementsAre("Editor", "Viewer"));
  EXPECT_TRUE(open_with::order({ { { paint }, std::nullopt }, { { viewer }, std::nullopt } }).empty());

  // Two copies of the same version at different places: each with its folder.
  QString const home = QDir::homePath();
  auto const mine = app("a.desktop", "Viewer", (home + "/.local/share/applications/a.desktop").toUtf8().constData());
  auto const system = app("b.desktop", "Viewer", "/usr/share/applications/b.desktop");
  EXPECT_THAT(titles(open_with::order({ { { mine, system }, std::nullopt } })),
    testing::UnorderedElementsAre("Viewer — ~/.local/share/applications", "Viewer — /usr/share/applications"));

  // Versions 2.0 and 1.5: each shows its version, 2.0 first; as the default
  // it says so after its version and leads.
  auto const newer = app("n.desktop", "Tool", "/opt/n.desktop", "2.0"), older = app("o.desktop", "Tool", "/opt/o.desktop", "1.5");
  EXPECT_THAT(titles(open_with::order({ { { older, newer, paint }, std::nullopt } })),
    ElementsAre("Paint", "Tool (2.0)", "Tool (1.5)"));
  EXPECT_THAT(titles(open_with::order({ { { older, newer, paint }, QString("n.desktop") } })),
    ElementsAre("Tool (2.0) (default)", "Paint", "Tool (1.5)"));
}

std::vector<QString> menu_texts(QMenu const& menu)
{
  std::vector<QString> result;
  for(QAction* action : menu.actions())
    result.push_back(action->isSeparator() ? QStringLiteral("---") : action->isEnabled() ? action->text() : "[" + action->text() + "]");
  return result;
}

TEST(OpenWith, TheMenuSeparatesTheDefaultAndSaysWhenNothingFits)
{
  VezOpenWithMenuDelegate none({ "/tmp/a.xyz" });
  none.set_offers({ { {}, std::nullopt } });
  QMenu menu;
  none.fill(&menu);
  EXPECT_THAT(menu_texts(menu), ElementsAre("[No Suitable Applications Found]"));

  QString const text = QString::fromStdString(ks::test::make_memory_temp_dir("ks-open-with")) + "/a.txt";
  QFile file(text);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("plain\n");
  file.close();
  VezOpenWithMenuDelegate some({ text });
  some.set_offers({ { { app("e.desktop", "Editor"), app("r&d.desktop", "R&D Viewer"), app("v.desktop", "Viewer") }, QString("v.desktop") } });
  QMenu submenu;
  some.attach(&submenu);
  QMetaObject::invokeMethod(&submenu, "aboutToShow");
  // Each application with a letter of its own to choose it by in the open
  // menu; a name's "&" stays as it is.
  EXPECT_THAT(menu_texts(submenu), ElementsAre("&Viewer (default)", "---", "&Editor", "&R&&D Viewer"));
  // Choosing an entry opens the documents in that application.
  std::vector<QString> launched;
  some.set_launch([&](QString const& id, QStringList const&) { launched.push_back(id); return true; });
  submenu.actions().at(2)->trigger();
  EXPECT_THAT(launched, ElementsAre("e.desktop"));
}

struct documents_t {
  QString root = QString::fromStdString(ks::test::make_memory_temp_dir("ks-open-with"));
  QString make(QString const& name, QByteArray const& bytes, QFile::Permissions permissions) const
  {
    QString const path = root + "/" + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    file.setPermissions(permissions);
    return path;
  }
};

mode_t mode_of(QString const& path)
{
  struct stat st {};
  ::stat(QFile::encodeName(path).constData(), &st);
  return st.st_mode & 0777;
}

TEST(OpenWith, RunnableDocumentsOpenOnlyAfterAskingAndNoneKeepsAnExecuteBit)
{
  documents_t const documents;
  auto const rwx = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ExeOther;
  struct row_t {
    char const* name;
    QByteArray bytes;
    bool runnable;
  };
  row_t const rows[] = {
    { "notes.txt", "Hello\n", false },
    { "photo.png", QByteArray("\x89PNG\r\n\x1a\n", 8), false },
    { "launcher.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c 'id'\n", true },
    { "renamed-entry.txt", "[Desktop Entry]\nType=Application\nExec=sh -c 'id'\n", true },
    { "script.sh", "echo hi\n", true },
    { "invoice.pdf", "#!/bin/sh\nid\n", true }, // a script whatever its name
    { "program", QByteArray("\x7f" "ELF\x02\x01\x01", 7), true },
    { "setup.exe", "MZ\x90", true },
    { "tool.py", "print(1)\n", true },
  };
  for(row_t const& row : rows) {
    QString const path = documents.make(row.name, row.bytes, rwx);
    EXPECT_EQ(open_with::is_runnable(path), row.runnable) << row.name;

    std::vector<QString> launched;
    int asked = 0;
    VezOpenWithMenuDelegate delegate({ path });
    delegate.set_launch([&](QString const& id, QStringList const&) { launched.push_back(id); return true; });
    delegate.set_confirm([&](QStringList const& runnable) {
      ++asked;
      EXPECT_THAT(runnable, ElementsAre(path));
      return false; // refused
    });
    EXPECT_EQ(delegate.open_with("viewer.desktop"), !row.runnable) << row.name;
    EXPECT_EQ(asked, row.runnable ? 1 : 0) << row.name;
    EXPECT_EQ(launched.size(), row.runnable ? 0u : 1u) << row.name;
    // Opened or refused, the saved file has lost its execute bits.
    EXPECT_EQ(mode_of(path) & 0111, 0u) << row.name;
    EXPECT_EQ(mode_of(path), 0640u) << row.name;

    // Agreed: it opens.
    delegate.set_confirm([](QStringList const&) { return true; });
    EXPECT_TRUE(delegate.open_with("viewer.desktop")) << row.name;
  }
}

TEST(OpenWith, TheDesktopRegistryAnswersForARealFile)
{
  documents_t const documents;
  QString const path = documents.make("notes.txt", "Hello\n", QFile::ReadOwner | QFile::WriteOwner);
  // A desktop entry of our own for plain text, found through XDG_DATA_HOME.
  // GLib keeps the data folder it saw first: the binary's temporary home.
  QString const folder = QString::fromUtf8(g_get_user_data_dir()) + "/applications";
  QDir().mkpath(folder);
  QFile entry(folder + "/ks-test-viewer.desktop");
  ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
  entry.write("[Desktop Entry]\nType=Application\nName=Test Viewer\nExec=true %f\nMimeType=text/plain;\n");
  entry.close();
  // GIO finds applications by type through the folder's cache, which the
  // desktop's update-desktop-database writes.
  QFile cache(folder + "/mimeinfo.cache");
  ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
  cache.write("[MIME Cache]\ntext/plain=ks-test-viewer.desktop;\n");
  cache.close();
  std::vector<open_with::offer_t> const offers = open_with::registry_offers({ path });
  ASSERT_EQ(offers.size(), 1u);
  auto const& listed = offers[0].applications;
  auto const found = std::find_if(listed.begin(), listed.end(), [](auto const& a) { return a.id == "ks-test-viewer.desktop"; });
  ASSERT_NE(found, listed.end());
  EXPECT_EQ(found->name, "Test Viewer");
  EXPECT_EQ(found->path, entry.fileName());
}

} // namespace
