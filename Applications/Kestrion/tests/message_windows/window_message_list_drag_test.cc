// The message list's drags, drops, moves through the move-to chooser,
// reset and clicks, in a messages window over the temporary store. Drops
// are played as Qt's drag events with a QMimeData and checked as the move,
// copy and import requests the window hands on (the server's side of a
// move is the end-to-end case of the windows' moves).
#include "window_fixture.h"

#include <viewers/message_list_interaction.h>
#include <viewers/message_list_view_controller.h>

#include <message_list/message_drag.h>
#include <message_list/message_list.h>

#include <model/pasteboard.h>

#include <accounts/imap_account_manager.h>
#include <accounts/uid_values.h>
#include <controller/controller.h>

#include <toolkit/alert_dialog.h>
#include <toolkit/resources.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/path.h>
#include <platform/alert.h>
#include <platform/dispatch_queue.h>
#include <store/coalesce.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMessageBox>

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

// UUID of the mailbox that the drops and moves aim at. registered_box gives it to a mailbox,
// open_list can make it the list's own, and the tests compare it with the destination of a request
// and with "#source" after a move, so it has to be the same string everywhere.
std::string const filed_box = std::string(model_account) + "/Filed";

// The selection flows through identifiers: the fake outline publishes "mailboxSelection", the list
// takes it and publishes "mainOutline", and the message view takes that. open_list finds the list
// again by the name "mainOutline".
plist::dictionary_t drag_list_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

// A chooser that shows nothing: the test answers for the user.
class test_chooser_t final : public KsMoveToMailboxChooser {
public:
  // Keeps the callback and returns at once, so a command is over before its answer comes. The
  // count lets a test tell a command that asked from one that did not.
  void order_front(answer_t answer) override
  {
    ++shown;
    _answer = std::move(answer);
  }
  // Takes the callback out before calling it. An answer is therefore given once, a second choose()
  // does nothing, and a callback that shows the chooser again does not have its new answer wiped.
  void choose(KsMailboxRef const& mailbox, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
  {
    if(auto answer = std::exchange(_answer, nullptr))
      answer(mailbox, modifiers);
  }
  int shown = 0;

private:
  answer_t _answer;
};

// Puts a silent chooser in place of the shared one and keeps the user defaults these tests depend
// on unset at both ends of a test. The tests read their results from the delegate, which records
// moves, imports and opened messages, and from the store.
class MessageListDrags : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    // The shared chooser is now a pointer to a member of this fixture, so TearDown has to take it
    // out before the fixture goes.
    KsMoveToMailboxChooser::set_shared(&chooser);
    // Defaults outlive a window, so a setting made elsewhere would change what a click or a reset
    // does here. They are removed again in TearDown, which also runs after a failed assertion.
    for(char const* key : { "KsSuppressResetMessageWarning", "KsMessagesOutlineOpenMessageOnDoubleClick", "KsMessagesOutlineSingleClickDisabled" })
      vez::defaults::remove(key);
  }
  void TearDown() override
  {
    KsMoveToMailboxChooser::set_shared(nullptr);
    // Files of a drag stay held for a while after it. Dropping them here leaves no file behind and
    // lets the next test start from a held count of 0, which the mouse drag test checks.
    KsDraggedFiles::releaseAll();
    for(char const* key : { "KsSuppressResetMessageWarning", "KsMessagesOutlineOpenMessageOnDoubleClick", "KsMessagesOutlineSingleClickDisabled" })
      vez::defaults::remove(key);
    window_test_t::TearDown();
  }

  // A window whose list shows the messages of the subject, as the mailbox
  // `uuid` (empty: a list of no single mailbox).
  KsMessageListViewController* open_list(std::string const& subject, QString const& uuid)
  {
    // The subject goes unescaped between single quotes in the query, so it must not contain one.
    // The match is on a part of the subject: "Choose" lists both "ChooseOne" and "ChooseTwo",
    // which is why each test uses a word of its own.
    _window = open(drag_list_layout());
    outline(_window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject ~ '%1')").arg(QString::fromStdString(subject)));
    settle();
    auto* const list = dynamic_cast<KsMessageListViewController*>(_window->view_controller_for_identifier("mainOutline"));
    // The URL is put on the query the list holds once the outline's choice has settled. It is what
    // makes the list count as a mailbox that can take drops, while the rows still come from the
    // subject filter. So a list can stand for "Filed" and show messages of the inbox.
    if(list && list->collection_query())
      list->collection_query()->URL = uuid;
    return list;
  }
  // The caller passes this mailbox's UUID to open_list to make it the list's own, or hands the
  // mailbox itself to the chooser as the user's choice.
  static KsMailboxRef registered_box(QString const& name, std::string const& uuid)
  {
    KsMailboxRef const box = KsMailbox::mailboxWithName(name);
    box->setUUID(QString::fromStdString(uuid));
    return box;
  }
  static KsMessageListOutlineView* view_of(KsMessageListViewController* list) { return list->message_list()->outlineView(); }
  static std::vector<int32_t> rows_of(KsMessageListViewController* list) { return list->message_list()->model()->messageIDs(); }

  // Plays a drag over the list that ends in a drop (unless refused while
  // over it); true when the list took the drop.
  static bool drop(KsMessageListViewController* list, QMimeData const& data, Qt::DropActions offered,
    Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool* highlighted = nullptr)
  {
    // A scroll area gets its drag events through the viewport, so they are sent there and not to
    // the view. The position is the middle of the viewport, whatever row lies under it.
    QWidget* const viewport = view_of(list)->viewport();
    QPoint const at = viewport->rect().center();
    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, modifiers);
    QApplication::sendEvent(viewport, &enter);
    // Read between the two events because the highlight lasts only while the drag is over the
    // list; after the drop or the leave it is gone.
    if(highlighted)
      *highlighted = view_of(list)->dropHighlighted();
    // Qt delivers no drop to a widget that did not accept the enter event. A refused drag
    // therefore ends with a leave, which also gives the list its chance to clear what it set up.
    if(!enter.isAccepted()) {
      QDragLeaveEvent leave;
      QApplication::sendEvent(viewport, &leave);
      return false;
    }
    QDropEvent dropped(QPointF(at), offered, &data, Qt::LeftButton, modifiers);
    // A new drop event starts with the default action for the offered actions and modifiers.
    // Carrying over the action the list settled on during the enter makes the drop a copy or a
    // move as the list decided.
    dropped.setDropAction(enter.dropAction());
    QApplication::sendEvent(viewport, &dropped);
    settle();
    return dropped.isAccepted();
  }
  // Takes raw bytes, one id per line, so that a test can pass malformed lines too. The caller owns
  // the result and has to keep it alive until drop() returns, since the events only point to it.
  static QMimeData* ids_data(QByteArray const& lines)
  {
    auto* data = new QMimeData;
    data->setData(KsPasteboard::messageIDsType, lines);
    return data;
  }

  test_chooser_t chooser;
  // Null until open_list has run, then the window of the latest list. The tests use it for
  // commands, undo and sheets.
  KsMessagesWindowController* _window = nullptr;
};

// --- dragging out ---------------------------------------------------------------------------------

TEST_F(MessageListDrags, DraggingOutWritesPrivateSafelyNamedFilesThatAreRemovedLater)
{
  // A subject that would climb out of the folder and hide its file.
  int32_t const id = add_message("From: anna@example.com\nSubject: ../../.evil/x\\y DragOut\nMessage-ID: <dragout@example.com>\n\nBody of the dragged message.\n");
  // The empty URL makes this a list of no single mailbox. That stops drops into it but not drags
  // out of it.
  KsMessageListViewController* const list = open_list("DragOut", QString());
  ASSERT_TRUE(list);
  ASSERT_THAT(rows_of(list), ElementsAre(id));
  list->set_selected_body_part_ids({ id });
  settle();

  // Asks for the drag's data directly, without a mouse or a running drag. The message file is
  // already on disk when this returns.
  std::unique_ptr<QMimeData> data = view_of(list)->prepareDrag();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data(KsPasteboard::messageIDsType), QByteArray::number(id));
  ASSERT_TRUE(data->formats().contains(QStringLiteral("text/uri-list")));
  QString const uris = QString::fromUtf8(data->data(QStringLiteral("text/uri-list")));
  EXPECT_TRUE(uris.contains(QStringLiteral("message://"))) << uris.toStdString();
  QStringList files;
  for(QUrl const& url : data->urls())
    if(url.isLocalFile())
      files << url.toLocalFile();
  ASSERT_EQ(files.size(), 1) << uris.toStdString();
  QString const file = files.front();

  // Written when the drag starts, with the message in it.
  QFile written(file);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_TRUE(written.readAll().contains("Body of the dragged message."));
  written.close();
  // Inside the per-user private temporary folder, every folder below it ours alone.
  std::string const base = path::temp();
  ASSERT_TRUE(file.startsWith(QString::fromStdString(base))) << file.toStdString();
  QString const name = QFileInfo(file).fileName();
  EXPECT_FALSE(name.startsWith('.')) << name.toStdString();
  EXPECT_FALSE(name.contains('/'));
  // Only the part after the base is searched for "..", since the base is the system's choice and
  // the rest is made for the drag.
  EXPECT_FALSE(file.mid(int(base.size())).contains(QStringLiteral(".."))) << file.toStdString();
  // Walks from the file's folder up to and including the base. With a base of "/tmp/u/" (7
  // characters), "/tmp/u/a/b" gives 11 and "/tmp/u/a" gives 9, and both are checked; "/tmp/u"
  // gives 7, is checked as well and ends the loop. Folders above the base belong to the system and
  // are left out.
  for(QDir folder = QFileInfo(file).dir(); folder.path().size() + 1 >= int(base.size()); folder.cdUp()) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.path().toLocal8Bit().constData(), &info), 0);
    // The mask keeps the nine permission bits, without the file type that st_mode also holds. 0700
    // means that the owner alone can list or enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder.path().toStdString();
    EXPECT_EQ(info.st_uid, ::getuid());
    if(folder.path().size() + 1 <= int(base.size()))
      break;
  }

  // The drag ends (Qt drops its data): the file stays for a receiver that
  // copies it late, then goes with its folders.
  data.reset();
  EXPECT_TRUE(QFileInfo::exists(file));
  EXPECT_EQ(KsDraggedFiles::heldCount(), 1u);
  // Stands in for the end of the delay. The file goes, and with it the folder it lay in and the
  // folder above that one, as the three checks below show.
  KsDraggedFiles::releaseAll();
  EXPECT_FALSE(QFileInfo::exists(file));
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(file).path()));
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(QFileInfo(file).path()).path()));
}

// What a drag carries depends on how the thread is shown. The selection holds the root row in both
// cases; the replies are added when the drag is prepared, as long as the thread is closed.
TEST_F(MessageListDrags, ACollapsedThreadIsDraggedWholeAnOpenOneByItsRows)
{
  // Builds one message of a thread: the name makes the Message-ID and the parent's name the
  // In-Reply-To, so the three form a chain root, reply, deeper. Adding 10 keeps the minute at two
  // digits, so minute 1 becomes 09:11:00.
  auto add = [this](std::string const& name, std::string const& parent, int minute) {
    std::string text = "From: anna@example.com\nSubject: DragThread " + name + "\nMessage-ID: <" + name +
      "@dragthread.example>\nDate: Mon, 1 Jun 2026 09:" + std::to_string(10 + minute) + ":00 +0000\n";
    if(!parent.empty())
      text += "In-Reply-To: <" + parent + "@dragthread.example>\n";
    return add_message(text + "\nHello.\n", "\\Seen");
  };
  int32_t const root = add("root", "", 1);
  int32_t const reply = add("reply", "root", 2);
  int32_t const deeper = add("deeper", "reply", 3);
  KsMessageListViewController* const list = open_list("DragThread", QString());
  ASSERT_TRUE(list);
  // Threads start collapsed: one row.
  ASSERT_THAT(rows_of(list), ElementsAre(root));
  // Prepares a new drag on every call and reads the ids back from its lines. When there is no drag
  // the result is an empty list, which fails the comparison instead of crashing.
  auto dragged = [&] {
    std::unique_ptr<QMimeData> const data = view_of(list)->prepareDrag();
    std::vector<int32_t> ids;
    for(QByteArray const& line : data ? data->data(KsPasteboard::messageIDsType).split('\n') : QList<QByteArray>())
      ids.push_back(line.toInt());
    return ids;
  };
  list->set_selected_body_part_ids({ root });
  settle();
  EXPECT_THAT(dragged(), UnorderedElementsAre(root, reply, deeper));
  // Select All selects the rows; the hidden replies come along with them.
  list->set_selected_body_part_ids({});
  settle();
  view_of(list)->selectAll();
  settle();
  // The selection stays at the one visible row even after Select All, while the drag made from it
  // carries three messages. Code that reads the selection must not expect the hidden replies in
  // it.
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()), ElementsAre(root));
  EXPECT_THAT(dragged(), UnorderedElementsAre(root, reply, deeper));
  list->command("expandAll:")->perform();
  settle();
  ASSERT_EQ(rows_of(list).size(), 3u);
  list->set_selected_body_part_ids({ root });
  settle();
  // With the thread open, the replies are rows of their own and were not selected, so the root
  // goes alone.
  EXPECT_THAT(dragged(), ElementsAre(root));
}

// The lifetime of the files apart from the view: the data is made through the pasteboard and
// handed over with a delay short enough to wait for.
TEST_F(MessageListDrags, HeldFilesGoOnTheirOwnAfterTheDelay)
{
  int32_t const id = add_simple("DragDelay");
  KsMessageListViewController* const list = open_list("DragDelay", QString());
  ASSERT_TRUE(list);
  list->set_selected_body_part_ids({ id });
  settle();
  std::unique_ptr<QMimeData> data = KsPasteboard::mimeDataForMessages({ message(id) }, true);
  auto const* written = dynamic_cast<KsMessageMimeData const*>(data.get());
  ASSERT_TRUE(written);
  ASSERT_EQ(written->files().size(), 1);
  QString const file = written->files().front();
  // From here on the files belong to the holder and no longer depend on the data. That is why the
  // file still exists right after data.reset(), and goes later while the loop is pumped.
  KsDraggedFiles::holdAfterDrag(written->files(), std::chrono::milliseconds(50));
  data.reset();
  EXPECT_TRUE(QFileInfo::exists(file));
  EXPECT_TRUE(pump_both([&] { return !QFileInfo::exists(file); }, std::chrono::seconds(3)));
  EXPECT_EQ(KsDraggedFiles::heldCount(), 0u);
}

// --- dropping in -----------------------------------------------------------------------------------

TEST_F(MessageListDrags, DropsAsATable)
{
  // Four messages with different parts: one that the list shows, two that are dropped from
  // elsewhere, and one that is deleted before the drop so that its id is well formed but refers to
  // nothing.
  int32_t const shown = add_simple("TableDropShown");
  int32_t const a = add_simple("DropElsewhereA");
  int32_t const b = add_simple("DropElsewhereB");
  int32_t const gone = add_simple("DropGone");
  {
    // The inner block closes the batch before settle() runs, so the deletion is complete by the
    // time the list opens.
    database::coalesce_t const scope(store(), "test");
    store().delete_messages_with_delay({ gone });
  }
  settle();
  KsMailboxRef const box = registered_box(QStringLiteral("Filed"), filed_box);
  // The list has the UUID of "Filed", so that is the destination every taken drop must report. The
  // dropped messages are not among its rows, because the filter matches "TableDropShown" alone.
  KsMessageListViewController* const list = open_list("TableDropShown", box->UUID());
  ASSERT_TRUE(list);
  ASSERT_THAT(rows_of(list), ElementsAre(shown));

  QString const folder = QString::fromStdString(make_temp_dir("ks-drop"));
  QString const eml = folder + "/dropped.eml";
  {
    QFile file(eml);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("From: x@example.com\nSubject: Dropped\n\nHi.\n");
  }
  // The URLs are parsed from text and not built from paths, so that a case can contain a host or
  // dot segments exactly as another program might send them.
  auto urls = [](QStringList const& texts) {
    auto* data = new QMimeData;
    QList<QUrl> list;
    for(QString const& text : texts)
      list << QUrl(text);
    data->setUrls(list);
    return data;
  };
  QByteArray const pair = QByteArray::number(a) + "\n" + QByteArray::number(b);

  struct case_t {
    char const* what;
    // A function and not the data itself: every case gets a new object, made when its turn comes
    // and owned by the loop.
    std::function<QMimeData*()> data;
    Qt::DropActions offered;
    Qt::KeyboardModifiers modifiers;
    // Whether the list accepts the drop, which must also be whether it was highlighted. A drop can
    // be taken and still request nothing, as with the id of a deleted message.
    bool taken;
    std::vector<int32_t> moved; // empty: no move request
    bool copy;
    QStringList imported;
  };
  // Two rows need tracing. In the one with unsound ids, the lines with slashes, "-3", "0" and ".5"
  // are not plain positive numbers and 99999999 is no message of the store, so b alone moves, and
  // the bad lines do not spoil the good one. In the last row, folder/../name/./dropped.eml is
  // reduced to the plain path of the file, and the web link beside it is ignored.
  std::vector<case_t> const cases = {
    { "ids from elsewhere, every action allowed: a move", [&] { return ids_data(pair); }, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::NoModifier, true, { a, b }, false, {} },
    { "ids, the source allows copying only: a copy", [&] { return ids_data(pair); }, Qt::CopyAction, Qt::NoModifier, true, { a, b }, true, {} },
    { "ids, the user holds Ctrl: a copy", [&] { return ids_data(pair); }, Qt::CopyAction | Qt::MoveAction, Qt::ControlModifier, true, { a, b }, true, {} },
    { "ids of a deleted message: taken, nothing moves", [&] { return ids_data(QByteArray::number(gone)); }, Qt::CopyAction | Qt::MoveAction, Qt::NoModifier, true, {}, false, {} },
    { "ids with slashes, dots and signs: only the sound one", [&] { return ids_data("../" + QByteArray::number(a) + "\n" + QByteArray::number(a) + "/x\n-3\n0\n.5\n99999999\n" + QByteArray::number(b)); }, Qt::CopyAction | Qt::MoveAction, Qt::NoModifier, true, { b }, false, {} },
    { "plain text", [] { auto* d = new QMimeData; d->setText(QStringLiteral("hello")); return d; }, Qt::CopyAction | Qt::MoveAction, Qt::NoModifier, false, {}, false, {} },
    { "a web link", [&] { return urls({ QStringLiteral("https://example.com/a.eml") }); }, Qt::CopyAction, Qt::NoModifier, false, {}, false, {} },
    { "a message link without ids", [] { auto* d = new QMimeData; d->setData(QStringLiteral("text/uri-list"), "message://%3Cx@example.com%3E\r\n"); return d; }, Qt::CopyAction, Qt::NoModifier, false, {}, false, {} },
    { "a file of another host", [&] { return urls({ QStringLiteral("file://evil.example") + eml }); }, Qt::CopyAction, Qt::NoModifier, false, {}, false, {} },
    { "a file that does not exist", [&] { return urls({ QUrl::fromLocalFile(folder + "/missing.eml").toString() }); }, Qt::CopyAction, Qt::NoModifier, false, {}, false, {} },
    { "a file: imported", [&] { return urls({ QUrl::fromLocalFile(eml).toString() }); }, Qt::CopyAction | Qt::MoveAction, Qt::NoModifier, true, {}, false, { eml } },
    { "a file named through dots: imported by its clean path", [&] { return urls({ QUrl::fromLocalFile(folder + "/../" + QFileInfo(folder).fileName() + "/./dropped.eml").toString(), QStringLiteral("https://example.com/x") }); }, Qt::CopyAction, Qt::NoModifier, true, {}, false, { eml } },
  };
  for(case_t const& c : cases) {
    // The delegate collects requests across drops, so it is emptied first; otherwise the counts of
    // 1 below would include an earlier case.
    delegate.moves.clear();
    delegate.imports.clear();
    std::unique_ptr<QMimeData> const data(c.data());
    bool highlighted = false;
    EXPECT_EQ(drop(list, *data, c.offered, c.modifiers, &highlighted), c.taken) << c.what;
    EXPECT_EQ(highlighted, c.taken) << c.what;
    // Checked for refused and for taken drops alike: the leave and the drop both have to clear the
    // highlight.
    EXPECT_FALSE(view_of(list)->dropHighlighted()) << c.what;
    if(c.moved.empty()) {
      EXPECT_TRUE(delegate.moves.empty()) << c.what;
    } else {
      ASSERT_EQ(delegate.moves.size(), 1u) << c.what;
      EXPECT_THAT(delegate.moves[0].ids, testing::UnorderedElementsAreArray(c.moved)) << c.what;
      EXPECT_EQ(delegate.moves[0].destination, QString::fromStdString(filed_box)) << c.what;
      EXPECT_EQ(delegate.moves[0].copy, c.copy) << c.what;
    }
    if(c.imported.isEmpty()) {
      EXPECT_TRUE(delegate.imports.empty()) << c.what;
    } else {
      ASSERT_EQ(delegate.imports.size(), 1u) << c.what;
      EXPECT_EQ(delegate.imports[0].first, c.imported) << c.what;
      EXPECT_EQ(delegate.imports[0].second, QString::fromStdString(filed_box)) << c.what;
    }
    // Moves went back where they came from for the next case.
    if(!delegate.moves.empty() && !c.copy)
      _window->undo_manager().undo();
    // Lets the undo of a move finish, so that the next case finds both messages in the inbox
    // again.
    settle();
  }
  remove_tree(folder.toStdString());
}

// The mouse gesture: pressing on a row and moving beyond the drag distance
// starts the drag, which writes the message's file at once. (The offscreen
// platform does not hand the drag's own events back to the list, so where
// it ends is played with synthetic events in the tests above.)
TEST_F(MessageListDrags, AMouseDragOnARowStartsADragWithItsFileWritten)
{
  int32_t const a = add_simple("OwnDragA");
  add_simple("OwnDragB");
  KsMailboxRef const box = registered_box(QStringLiteral("Filed"), filed_box);
  KsMessageListViewController* const list = open_list("OwnDrag", box->UUID());
  ASSERT_TRUE(list);
  KsMessageListOutlineView* const view = view_of(list);
  int const subject = list->message_list()->model()->columnOfIdentifier(QStringLiteral("subject"));
  std::vector<int32_t> const rows = rows_of(list);
  // Looks the row up by id, because the second message makes the order of the rows matter and the
  // list's sorting decides it.
  int const row = int(std::find(rows.begin(), rows.end(), a) - rows.begin());
  QPoint const from = view->visualRect(view->model()->index(row, subject)).center();
  // The drag runs its own loop until the button is let go (Escape ends it,
  // should the release not reach it).
  QTimer::singleShot(100, view, [&] { QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, from); });
  // Both timers are set before the press. The mouse move that starts the drag may not return until
  // the drag is over, so nothing written after it could end it.
  QTimer::singleShot(2000, view, [&] { QTest::keyClick(view, Qt::Key_Escape); });
  EXPECT_EQ(KsDraggedFiles::heldCount(), 0u);
  QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, from);
  // Both moves lie beyond the distance at which a press turns into a drag. With a distance of 10
  // pixels, the pointer goes 20 down, and then to 40 across and 30 down.
  QTest::mouseMove(view->viewport(), from + QPoint(0, 2 * QApplication::startDragDistance()));
  QTest::mouseMove(view->viewport(), from + QPoint(40, 3 * QApplication::startDragDistance()));
  settle();
  // The press alone selects the row, and the drag takes its message from that selection. One held
  // file shows that a drag really started, and the empty moves show that starting it requests
  // nothing.
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()), ElementsAre(a));
  EXPECT_EQ(KsDraggedFiles::heldCount(), 1u);
  EXPECT_TRUE(delegate.moves.empty());
  EXPECT_EQ(message(a)->value(QStringLiteral("#source")).toStdString(), model_inbox);
}

// Refusals are tested in two ways: by playing a drop on a list without a mailbox, and by calling
// the deciding function directly for the cases that depend on where the drag began.
TEST_F(MessageListDrags, AListOfNoSingleMailboxAndItsOwnMessagesRefuseDrops)
{
  int32_t const shown = add_simple("DropNowhere");
  int32_t const other = add_simple("DropNowhereOther");
  KsMessageListViewController* const list = open_list("DropNowhere", QString());
  ASSERT_TRUE(list);
  // The id is a good one of another message, so the missing mailbox is the only reason left for
  // refusing it.
  std::unique_ptr<QMimeData> const data(ids_data(QByteArray::number(other)));
  EXPECT_FALSE(drop(list, *data, Qt::CopyAction | Qt::MoveAction));
  EXPECT_TRUE(delegate.moves.empty());
  (void)shown;

  // What decides, with the drag's origin that synthetic events cannot carry.
  struct case_t {
    KsDropKind kind;
    bool from_this_list;
    bool shows_mailbox;
    Qt::DropActions offered;
    Qt::DropAction expected;
  };
  // Messages from the same list are refused even where a mailbox is shown. Messages from elsewhere
  // move if moving is offered, are copied if only copying is, and are refused if only linking is.
  // Files are copied even when a move is offered too, so the source keeps them. Without a mailbox
  // nothing is taken.
  for(case_t const& c : std::vector<case_t>{
        { KsDropKind::messages, true, true, Qt::CopyAction | Qt::MoveAction, Qt::IgnoreAction },
        { KsDropKind::messages, false, true, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::MoveAction },
        { KsDropKind::messages, false, true, Qt::CopyAction, Qt::CopyAction },
        { KsDropKind::messages, false, true, Qt::LinkAction, Qt::IgnoreAction },
        { KsDropKind::messages, false, false, Qt::CopyAction | Qt::MoveAction, Qt::IgnoreAction },
        { KsDropKind::files, false, true, Qt::MoveAction | Qt::CopyAction, Qt::CopyAction },
        { KsDropKind::files, false, false, Qt::CopyAction, Qt::IgnoreAction },
        { KsDropKind::none, false, true, Qt::CopyAction | Qt::MoveAction, Qt::IgnoreAction },
      }) {
    EXPECT_EQ(KsValidateDrop({ c.kind, c.from_this_list, c.shows_mailbox, c.offered }), c.expected)
      << int(c.kind) << c.from_this_list << c.shows_mailbox << int(c.offered);
  }
}

// A drop leaves the list's selection alone, while undoing it selects the messages that returned.
// The test needs another message selected beforehand to tell the two apart.
TEST_F(MessageListDrags, AnUndoneDropSelectsTheMessagesThatCameBack)
{
  int32_t const shown = add_simple("UndoDropShown");
  int32_t const a = add_simple("UndoDropA");
  KsMailboxRef const box = registered_box(QStringLiteral("Filed"), filed_box);
  // The filter matches both messages, so the dropped one is itself a row here. The drop is still
  // taken, since a synthetic event does not say that it came from this list.
  KsMessageListViewController* const list = open_list("UndoDrop", box->UUID());
  ASSERT_TRUE(list);
  list->set_selected_body_part_ids({ shown });
  settle();
  std::unique_ptr<QMimeData> const data(ids_data(QByteArray::number(a)));
  ASSERT_TRUE(drop(list, *data, Qt::CopyAction | Qt::MoveAction));
  ASSERT_EQ(delegate.moves.size(), 1u);
  // The message's source changes with the request itself, before any server has answered. That is
  // what undo has to put back.
  EXPECT_EQ(message(a)->value(QStringLiteral("#source")).toStdString(), filed_box);
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()), ElementsAre(shown));
  _window->undo_manager().undo();
  settle();
  EXPECT_EQ(message(a)->value(QStringLiteral("#source")).toStdString(), model_inbox);
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()), ElementsAre(a));
}

// --- select all -------------------------------------------------------------------------------------

TEST_F(MessageListDrags, SelectAllSelectsEveryMessageInRunsOfRows)
{
  std::vector<int32_t> ids;
  for(int i = 0; i < 6; ++i)
    ids.push_back(add_simple("SelectRuns" + std::to_string(i)));
  KsMessageListViewController* const list = open_list("SelectRuns", QString());
  ASSERT_TRUE(list);
  KsMessageListOutlineView* const view = view_of(list);
  // The shortcut goes to the view as a key press, so the view is given the focus first.
  view->setFocus();
  QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
  settle();
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()),
    testing::UnorderedElementsAreArray(ids));
  // The rows are one range, not one range per row (each painted row asks
  // every range whether it is selected).
  EXPECT_EQ(view->selectionModel()->selection().size(), 1);
  std::vector<int32_t> const rows = rows_of(list);
  // Row 2 is left out, so the selection consists of two runs, rows 0 to 1 and rows 3 to 5. That
  // must give two ranges holding five rows, also when the selection is set by ids and not by the
  // keyboard.
  list->set_selected_body_part_ids({ rows[0], rows[1], rows[3], rows[4], rows[5] });
  settle();
  EXPECT_EQ(view->selectionModel()->selection().size(), 2);
  EXPECT_EQ(view->selectionModel()->selectedRows().size(), 5);
}

// --- the move-to chooser ----------------------------------------------------------------------------

TEST_F(MessageListDrags, TheChooserMovesOrCopiesTheSelection)
{
  int32_t const one = add_simple("ChooseOne");
  int32_t const two = add_simple("ChooseTwo");
  KsMailboxRef const box = registered_box(QStringLiteral("Filed"), filed_box);
  KsMessageListViewController* const list = open_list("Choose", QString());
  ASSERT_TRUE(list);
  list->set_selected_body_part_ids({ one, two });
  settle();

  // "request" says whether the answer leads to a move or copy request at all, and "copy" which of
  // the two it is. Where there is no request, "copy" is not looked at.
  struct case_t {
    char const* command;
    Qt::KeyboardModifiers modifiers;
    bool request;
    bool copy;
  };
  // Alt held while choosing turns a move into a copy. For a whole thread it has no copy to turn
  // into, so that answer requests nothing although the chooser was shown.
  for(case_t const& c : std::vector<case_t>{
        { "moveToMailbox:", Qt::NoModifier, true, false },
        { "moveToMailbox:", Qt::AltModifier, true, true },
        { "copyToMailbox:", Qt::NoModifier, true, true },
        { "moveThreadToMailbox:", Qt::NoModifier, true, false },
        { "moveThreadToMailbox:", Qt::AltModifier, false, false },
      }) {
    delegate.moves.clear();
    // The chooser's count runs on through the test, so each case compares it with its own starting
    // value.
    int const shown = chooser.shown;
    ASSERT_TRUE(_window->perform(c.command)) << c.command;
    EXPECT_EQ(chooser.shown, shown + 1) << c.command;
    chooser.choose(box, c.modifiers);
    settle();
    if(!c.request) {
      EXPECT_TRUE(delegate.moves.empty()) << c.command;
      continue;
    }
    ASSERT_EQ(delegate.moves.size(), 1u) << c.command << int(c.modifiers);
    EXPECT_THAT(delegate.moves[0].ids, UnorderedElementsAre(one, two)) << c.command;
    EXPECT_EQ(delegate.moves[0].destination, QString::fromStdString(filed_box)) << c.command;
    EXPECT_EQ(delegate.moves[0].copy, c.copy) << c.command << int(c.modifiers);
    // A move has to be undone before the next case can move the same messages. The selection is
    // then set again, because undoing a move changes it.
    if(!c.copy) {
      _window->undo_manager().undo();
      settle();
      list->set_selected_body_part_ids({ one, two });
      settle();
    }
  }
  // The chooser remembers where messages went.
  EXPECT_NE(box->MRUAsMoveDestination.value(), 0.0);

  // Nothing selected: the commands are off and show no chooser.
  list->set_selected_body_part_ids({});
  settle();
  int const shown = chooser.shown;
  EXPECT_FALSE(list->interaction()->can_move_to_mailbox());
  // Called past the command, which is disabled here, to show that the method itself also stops at
  // an empty selection and does not rely on its caller.
  list->interaction()->move_to_mailbox(false, false);
  EXPECT_EQ(chooser.shown, shown);
  // An answer for a selection that went moves nothing.
  list->set_selected_body_part_ids({ one });
  settle();
  list->interaction()->move_to_mailbox(false, false);
  list->set_selected_body_part_ids({});
  settle();
  delegate.moves.clear();
  // The messages are taken from the selection when the answer comes, not when the chooser opens.
  // The one selected at opening is no longer selected, so there is nothing to move.
  chooser.choose(box);
  EXPECT_TRUE(delegate.moves.empty());
}

// --- reset -------------------------------------------------------------------------------------------

TEST_F(MessageListDrags, ResetAsksWithTheCountAndNeedsMessagesOnAServer)
{
  std::vector<int32_t> ids;
  for(char const* subject : { "ResetA", "ResetB", "ResetC" })
    ids.push_back(add_simple(subject));
  KsMessageListViewController* const list = open_list("Reset", QString());
  ASSERT_TRUE(list);
  // Local messages have nothing on a server to fetch again.
  list->set_selected_body_part_ids({ ids[0] });
  settle();
  EXPECT_FALSE(list->interaction()->can_reset_message());
  {
    // On the server: the UID, and the account's index of (mailbox, UID).
    database::coalesce_t const scope(store(), "test");
    // The messages get the UIDs 100, 101 and 102, written both to the message and to the account's
    // index. The batch around the loop ends before settle(), so that the list sees the finished
    // state.
    for(size_t i = 0; i < ids.size(); ++i) {
      uint32_t const uid = uint32_t(100 + i);
      store().set_column_value(ids[i], "#uid", std::to_string(uid));
      ASSERT_TRUE(KsController::controller()->imap_manager()->uid_values->update_message_location(1, ids[i], std::string(), 0, model_inbox, uid, uid, false));
    }
  }
  settle();
  EXPECT_TRUE(list->interaction()->can_reset_message());
  // The header counts the selected messages and changes its wording with the number: one id gives
  // "Reset 1 Message?", three give "Reset 3 Messages?".
  for(auto const& [selection, header] : std::vector<std::pair<std::vector<int32_t>, std::string>>{
        { { ids[0] }, "Reset 1 Message?" }, { ids, "Reset 3 Messages?" } }) {
    list->set_selected_body_part_ids(id_set_t(selection.begin(), selection.end()));
    settle();
    // Returns while the question is still open as a sheet on the window. Nothing is reset until a
    // button is pressed, so the test can find the box and answer it afterwards.
    list->interaction()->reset_message();
    QMessageBox* const box = sheet_of(_window->window());
    ASSERT_TRUE(box) << header;
    EXPECT_EQ(box->text().toStdString(), header);
    answer(box, QStringLiteral("Cancel"));
  }
  // Cancelled: every message is as it was.
  for(int32_t id : ids)
    EXPECT_TRUE(message(id)->hasUID());

  // "Reset" with the box ticked: the local copies go (the server's come
  // back with the next synchronisation), and the question is not asked again.
  list->set_selected_body_part_ids({ ids[0] });
  settle();
  list->interaction()->reset_message();
  QMessageBox* const box = sheet_of(_window->window());
  ASSERT_TRUE(box);
  // The last argument ticks the box that suppresses the question. The setting it leaves behind is
  // removed in TearDown, so that other tests are asked again.
  answer(box, QStringLiteral("Reset"), true);
  EXPECT_FALSE(store().is_part_of_msgs(ids[0]));
  EXPECT_TRUE(vez::defaults::get_bool("KsSuppressResetMessageWarning"));
  list->set_selected_body_part_ids({ ids[1] });
  settle();
  list->interaction()->reset_message();
  // With the question suppressed there is no sheet, and the reset happens within the call. The
  // third message was not selected and stays, which shows that a reset keeps to the selection.
  EXPECT_FALSE(sheet_of(_window->window()));
  EXPECT_FALSE(store().is_part_of_msgs(ids[1]));
  EXPECT_TRUE(store().is_part_of_msgs(ids[2]));
}

// Of messages that are copies of each other, the first one added stays unselected, so that
// deleting the selection would keep one.
TEST_F(MessageListDrags, SelectDuplicatesSelectsTheLaterCopies)
{
  std::string const text = "From: anna@example.com\nSubject: DuplicatedTwice\nMessage-ID: <duplicated-twice@example.com>\n\nSame.\n";
  int32_t const first = add_message(text);
  int32_t const copy = add_message(text);
  // Listed by the same filter but with a subject of its own, this message must not be counted as a
  // duplicate.
  int32_t const other = add_simple("DuplicatedTwiceOther");
  KsMessageListViewController* const list = open_list("DuplicatedTwice", QString());
  ASSERT_TRUE(list);
  ASSERT_EQ(rows_of(list).size(), 3u);
  ASSERT_TRUE(_window->perform("selectDuplicates:"));
  settle();
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()), ElementsAre(copy));
  (void)first;
  (void)other;
  // An empty list offers nothing.
  outline(_window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject = 'nothing at all')"));
  settle();
  ASSERT_TRUE(rows_of(list).empty());
  EXPECT_FALSE(list->command("selectDuplicates:")->can());
}

// --- clicks -----------------------------------------------------------------------------------------

TEST_F(MessageListDrags, AFlagClickTogglesLaterUnlessADoubleClickFollows)
{
  int32_t const id = add_simple("ClickFlag");
  KsMessageListViewController* const list = open_list("ClickFlag", QString());
  ASSERT_TRUE(list);
  int toggles = 0;
  // Replaces the list's own command with a counter, so this test measures when the toggle runs and
  // leaves the message's flag as it is.
  list->register_command("toggleFlag:", { [&] { ++toggles; }, {}, {}, {} });
  KsMessageListOutlineView* const view = view_of(list);
  int const column = list->message_list()->model()->columnOfIdentifier(QStringLiteral("flagged"));
  ASSERT_GE(column, 0);
  // A hidden column has no rectangle to click in, and the clicks below would land somewhere else.
  ASSERT_FALSE(view->header()->isSectionHidden(column));
  QPoint const flag = view->visualRect(view->model()->index(0, column)).center();
  int const subject_column = list->message_list()->model()->columnOfIdentifier(QStringLiteral("subject"));
  QPoint const subject = view->visualRect(view->model()->index(0, subject_column)).center();

  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, flag);
  // The click selects the row at once but only schedules the toggle, because a second press may
  // still make it a double click.
  EXPECT_TRUE(list->interaction()->flag_toggle_pending());
  EXPECT_EQ(toggles, 0);
  EXPECT_TRUE(pump_both([&] { return toggles == 1; }, std::chrono::seconds(2)));
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()), ElementsAre(id));

  // A click elsewhere only selects; a double click in the flag column toggles nothing.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, subject);
  EXPECT_FALSE(list->interaction()->flag_toggle_pending());
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, flag);
  EXPECT_FALSE(list->interaction()->flag_toggle_pending());
  // The condition is never true, so the loop runs for the full 400 milliseconds. A toggle left
  // over from the double click would have that time to fire and raise the count to 2.
  pump_both([] { return false; }, std::chrono::milliseconds(400));
  EXPECT_EQ(toggles, 1);

  // Single clicks turned off: nothing but the selection.
  vez::defaults::set("KsMessagesOutlineSingleClickDisabled", true);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, flag);
  EXPECT_FALSE(list->interaction()->flag_toggle_pending());
}

// The toggle a flag click starts waits for a core alert raised meanwhile in
// a store batch (an account's question, say): Qt's timers go on firing
// inside the alert, and the click's flag change reached the store while the
// code that asked still had its batch open. It comes after the batch.
TEST_F(MessageListDrags, AFlagClickTogglesAfterACoreAlertAndItsBatch)
{
  int32_t const id = add_simple("ClickFlagAlert");
  KsMessageListViewController* const list = open_list("ClickFlagAlert", QString());
  ASSERT_TRUE(list);
  KsMessageListOutlineView* const view = view_of(list);
  int const column = list->message_list()->model()->columnOfIdentifier(QStringLiteral("flagged"));
  ASSERT_GE(column, 0);
  QPoint const flag = view->visualRect(view->model()->index(0, column)).center();
  // Reads the stored flags themselves. The real toggle command is in place in this test, since
  // what matters is when the store changes.
  auto flagged = [&] { return store().get_header_string(id, "#flags").find("\\Flagged") != std::string::npos; };
  ASSERT_FALSE(flagged());
  vez::toolkit::install_alert_service();

  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, flag);
  ASSERT_TRUE(list->interaction()->flag_toggle_pending());
  // Empty until the batch has been through its alert. This tells "not there yet" from "looked and
  // found no flag", which a plain bool could not.
  std::optional<bool> flagged_in_batch;
  // Queued and not called directly, so that the batch and its alert run from the event loop, as a
  // core question would, while the flag click is still pending.
  vez::dispatch::main_queue().async([&] {
    database::coalesce_t const batch(store(), "test");
    // Answered once the toggle's delay has long passed.
    ask_retry_answered_after(std::chrono::milliseconds(3 * int(KsMessageListInteraction::flag_toggle_delay.count())));
    // Read while the batch is still open, since it closes at the end of this function. The
    // toggle's delay has passed three times over by then, so an unset flag means that the toggle
    // waited and not that it was not yet due.
    flagged_in_batch = flagged();
  });
  ASSERT_TRUE(pump_both([&] { return flagged_in_batch.has_value(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(*flagged_in_batch) << "the store changed under the batch";
  // Waiting must not lose the click: once the batch is closed, the flag has to reach the store.
  EXPECT_TRUE(pump_both(flagged, std::chrono::seconds(5))) << "the click still toggles, after the batch";
  // Taken out again at the end, as the service was installed for this test alone and not by the
  // fixture.
  vez::toolkit::uninstall_alert_service();
}

// Five combinations of message, setting and Shift. Whether a message opens is read from the
// delegate, which lists the ids it was asked to open.
TEST_F(MessageListDrags, DoubleClicksOpenDraftsAlwaysAndMessagesAsTheSettingAndShiftSay)
{
  int32_t const plain = add_simple("DoubleClickPlain");
  int32_t const draft = add_simple("DoubleClickDraft", "\\Draft");
  KsMessageListViewController* const list = open_list("DoubleClick", QString());
  ASSERT_TRUE(list);
  ASSERT_EQ(rows_of(list).size(), 2u);
  KsMessageListOutlineView* const view = view_of(list);
  int const subject = list->message_list()->model()->columnOfIdentifier(QStringLiteral("subject"));
  auto row_of = [&](int32_t id) {
    std::vector<int32_t> const rows = rows_of(list);
    return int(std::find(rows.begin(), rows.end(), id) - rows.begin());
  };
  auto double_click = [&](int32_t id, Qt::KeyboardModifiers modifiers) {
    QPoint const at = view->visualRect(view->model()->index(row_of(id), subject)).center();
    // As a person double-clicks: a click, then the second press.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, at);
    // Cleared between the click and the second press, so that the result holds just what the
    // double click opened.
    delegate.opened.clear();
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, modifiers, at);
    settle();
    return delegate.opened;
  };
  // The draft's row expects what the message itself reports: it opens, without the setting and
  // without Shift, if the message is editable.
  bool const draft_editable = message(draft)->isEditable();
  struct case_t {
    int32_t id;
    bool setting;
    Qt::KeyboardModifiers modifiers;
    bool opens;
  };
  // For ordinary messages Shift reverses the setting: off opens with Shift alone, on opens without
  // it. The draft's row has the setting off and no Shift, so an opening there can come only from
  // its being a draft.
  for(case_t const& c : std::vector<case_t>{
        { plain, false, Qt::NoModifier, false },
        { plain, false, Qt::ShiftModifier, true },
        { plain, true, Qt::NoModifier, true },
        { plain, true, Qt::ShiftModifier, false },
        { draft, false, Qt::NoModifier, draft_editable },
      }) {
    vez::defaults::set("KsMessagesOutlineOpenMessageOnDoubleClick", c.setting);
    std::vector<int32_t> const opened = double_click(c.id, c.modifiers);
    if(c.opens)
      EXPECT_THAT(opened, ElementsAre(c.id)) << c.id << c.setting << int(c.modifiers);
    else
      EXPECT_TRUE(opened.empty()) << c.id << c.setting << int(c.modifiers);
  }
}

// The action of a cell comes from the column's definition and not from code: the test writes a
// definition with a double click search, then checks the search it yields and the selection of
// related messages.
TEST_F(MessageListDrags, ClickedValuesSearchOrSelectTheirRelatedMessages)
{
  // The user's "from" column: its value searches for the sender on a double click.
  std::string const file = vez::toolkit::resources::user_path("KsMessageListView/outlineColumns.plist");
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  plist::dictionary_t const search{ { "titleFormatting", plist::dictionary_t{ { "formatString", "${from.address}" } } },
    { "queryFormatting", plist::dictionary_t{ { "formatString", "from.address = '${from.address}'" } } } };
  plist::dictionary_t const from{ { "title", "From" }, { "sortKey", "from" }, { "minimumWidth", 60 },
    { "formatting", plist::dictionary_t{ { "formatString", "${from.address}" }, { "doubleClick", search } } } };
  // Saved before the list is opened, so that the definition is there when the list sets up its
  // columns.
  plist::save(file, plist::dictionary_t{ { "columns", plist::dictionary_t{ { "from", from } } } }, plist::plist_format_xml);
  // Removes the file when the test leaves its scope, also when an ASSERT returns early. Otherwise
  // the changed column would be there for the tests that follow.
  struct cleanup_t {
    std::string file;
    ~cleanup_t() { std::filesystem::remove(file); }
  } const cleanup{ file };

  int32_t const anna = add_message("From: anna@example.com\nSubject: Related one\nMessage-ID: <rel1@example.com>\n\nA.\n");
  int32_t const anna2 = add_message("From: anna@example.com\nSubject: Related two\nMessage-ID: <rel2@example.com>\n\nB.\n");
  int32_t const bert = add_message("From: bert@example.org\nSubject: Related three\nMessage-ID: <rel3@example.com>\n\nC.\n");
  KsMessageListViewController* const list = open_list("Related", QString());
  ASSERT_TRUE(list);
  ASSERT_EQ(rows_of(list).size(), 3u);
  std::vector<plist::dictionary_t> searches;
  // Catches the searches in a vector where the program would carry them out, so that their
  // contents can be compared.
  list->interaction()->perform_search = [&](plist::dictionary_t const& asked) { searches.push_back(asked); };
  KsMessageListOutlineView* const view = view_of(list);
  int const column = list->message_list()->model()->columnOfIdentifier(QStringLiteral("from"));
  ASSERT_GE(column, 0);
  auto cell = [&](int32_t id) {
    std::vector<int32_t> const rows = rows_of(list);
    int const row = int(std::find(rows.begin(), rows.end(), id) - rows.begin());
    return view->model()->index(row, column);
  };

  // A double click searches for the sender, the column naming the search's type.
  list->interaction()->double_clicked(cell(bert), Qt::NoModifier);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(vez::toolkit::dict::string_for_key(searches[0], "filter").toStdString(), "from.address = 'bert@example.org'");
  EXPECT_EQ(vez::toolkit::dict::string_for_key(searches[0], "title").toStdString(), "bert@example.org");
  EXPECT_EQ(vez::toolkit::dict::string_for_key(searches[0], "type").toStdString(), "from");
  // A column with a double click action of its own uses the double click up: the message is not
  // opened as well.
  EXPECT_TRUE(delegate.opened.empty());

  // Ctrl+Alt+click (Control-Option) adds the sender's messages to the selection.
  list->set_selected_body_part_ids({ bert });
  settle();
  list->interaction()->clicked(cell(anna), Qt::MetaModifier | Qt::AltModifier);
  settle();
  // The click was on one of anna's messages. Both of hers join the selection and bert's stays in
  // it, so related messages are added and do not replace what was selected.
  EXPECT_THAT(std::vector<int32_t>(list->selected_body_part_ids().begin(), list->selected_body_part_ids().end()),
    UnorderedElementsAre(anna, anna2, bert));
  // Still the one search of the double click: a click that selects related messages starts none.
  EXPECT_EQ(searches.size(), 1u);
}

} // namespace
} // namespace ks::test
