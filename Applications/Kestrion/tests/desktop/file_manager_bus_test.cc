// "Show in file manager" over a private session bus (the binary runs under
// dbus-run-session): a file manager of our own owns
// org.freedesktop.FileManager1 and hears ShowItems; without one the folder
// opens instead.
#include "../qt_harness.h"

#include <toolkit/file_manager.h>

#include <test_support/temp_home.h>

#include <QtCore/QMutex>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>

#include <gtest/gtest.h>

#include <fstream>

namespace {

// The slots run in the thread this object is moved to while the test reads from its own, so
// `_shown` is touched only under `_mutex`. The class info sets the interface name under which
// ExportAllSlots publishes the slots; without it Qt would derive one from the class name.
class fake_file_manager_t final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
  std::vector<QStringList> shown()
  {
    QMutexLocker const lock(&_mutex);
    return _shown;
  }

public Q_SLOTS:
  void ShowItems(QStringList const& uris, QString const&)
  {
    QMutexLocker const lock(&_mutex);
    // One entry per call, so the size of the list counts the calls.
    _shown.push_back(uris);
  }
  void ShowFolders(QStringList const&, QString const&) { }

public:
  static inline QString const connection_name = QStringLiteral("ks-fake-file-manager");

private:
  QMutex _mutex;
  std::vector<QStringList> _shown;
};

// The file manager on its own connection in its own thread, so the
// program's blocking call is answered.
class running_file_manager_t {
public:
  running_file_manager_t() : _manager(new fake_file_manager_t)
  {
    // The move comes before the blocking call below: with the object still in the calling thread,
    // Qt::BlockingQueuedConnection would deadlock.
    _manager->moveToThread(&_thread);
    _thread.start();
    bool registered = false;
    QMetaObject::invokeMethod(_manager, [&] {
      QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, fake_file_manager_t::connection_name);
      // The object is exported before the name is claimed, so whoever finds the name finds the
      // object too.
      registered = bus.registerObject("/org/freedesktop/FileManager1", _manager, QDBusConnection::ExportAllSlots)
        && bus.registerService("org.freedesktop.FileManager1");
    }, Qt::BlockingQueuedConnection);
    EXPECT_TRUE(registered);
  }
  ~running_file_manager_t()
  {
    // Runs in the manager's thread, whose event loop must still turn to answer, so quit() comes
    // after it. The QObject is also deleted in the thread it lives in.
    QMetaObject::invokeMethod(_manager, [this] {
      QDBusConnection bus(fake_file_manager_t::connection_name);
      bus.unregisterService("org.freedesktop.FileManager1");
      bus.unregisterObject("/org/freedesktop/FileManager1");
      QDBusConnection::disconnectFromBus(fake_file_manager_t::connection_name);
      delete _manager;
    }, Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
  }
  fake_file_manager_t& manager() { return *_manager; }

private:
  QThread _thread;
  fake_file_manager_t* _manager;
};

TEST(FileManagerBus, ShowItemsWhenAFileManagerAnswersElseTheFolderOpens)
{
  if(!QDBusConnection::sessionBus().isConnected())
    GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  std::string const folder = ks::test::make_temp_dir("ks-show-item");
  std::string const file = folder + "/a message.eml";
  std::ofstream(file) << "Subject: shown\n\nHello.\n";
  std::vector<std::string> opened;
  // The opener holds a reference to `opened`, so it is replaced at the end of the test, before
  // that vector goes away.
  vez::toolkit::set_folder_opener([&](std::string const& url) {
    opened.push_back(url);
    return true;
  });

  // No file manager on the bus: the folder opens.
  EXPECT_EQ(vez::toolkit::show_in_file_manager(file), vez::toolkit::shown_in_t::folder);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.front(), QUrl::fromLocalFile(QString::fromStdString(folder)).toString().toStdString());

  {
    running_file_manager_t running;
    EXPECT_EQ(vez::toolkit::show_in_file_manager(file), vez::toolkit::shown_in_t::file_manager);
    std::vector<QStringList> const shown = running.manager().shown();
    ASSERT_EQ(shown.size(), 1u);
    // Fully encoded, the space in the file's name is sent as %20: the URI ends in
    // "a%20message.eml".
    EXPECT_EQ(shown.front(), QStringList{ QUrl::fromLocalFile(QString::fromStdString(file)).toString(QUrl::FullyEncoded) });
    // Still the one entry from the first call: the opener was not used this time.
    EXPECT_EQ(opened.size(), 1u);
  }
  vez::toolkit::set_folder_opener({});
  ks::test::remove_tree(folder);
}

} // namespace

#include "file_manager_bus_test.moc"
