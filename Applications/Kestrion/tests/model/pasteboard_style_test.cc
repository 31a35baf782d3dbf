// Messages on the clipboard and in drags (QMimeData round trips, foreign
// ids, the written files and their references), and message styles from
// the mailboxes that hold a message.
#include "model_fixture.h"

#include <model/mailbox.h>
#include <model/message_style.h>
#include <model/pasteboard.h>

#include <gmock/gmock.h>

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

#include <filesystem>
#include <sys/stat.h>

namespace ks::test {
namespace {

using testing::HasSubstr;

class pasteboard_test_t : public model_test_t {
protected:
  // A multipart message with two parts, a text and an attachment, whose file name holds path
  // separators. The subject is also the local part of the Message-ID, so each test passes one of
  // its own.
  static int32_t add_with_attachment(std::string const& subject)
  {
    return add_message("From: Anna <anna@example.com>\nSubject: " + subject + "\nMessage-ID: <" + subject
      + "@example.com>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nHello.\n"
        "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"../../evil.bin\"\n\nDATA\n--b--\n");
  }
  // Takes either line ending and drops empty entries, so a trailing newline adds nothing, and a
  // type the data lacks gives an empty list.
  static QStringList lines(QMimeData const& data, char const* type)
  {
    return QString::fromUtf8(data.data(type)).split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
  }
};

TEST_F(pasteboard_test_t, messages_round_trip_as_ids_links_and_titled_links)
{
  int32_t const first = add_with_attachment("paste-one");
  int32_t const second = add_simple("paste-two");
  // Has an id in the store but no Message-ID, so it must show up in the id list and not among the
  // links.
  int32_t const no_id = add_message("From: anna@example.com\nSubject: paste-no-id\n\nHello.\n");
  KsMessages const parts = message(first)->subParts();
  ASSERT_FALSE(parts.empty());

  // A sub-part is left off; a message without Message-ID has no link.
  std::unique_ptr<QMimeData> const data = KsPasteboard::mimeDataForMessages({ message(first), parts.back(), message(second), message(no_id) }, false);
  ASSERT_TRUE(data);
  EXPECT_EQ(lines(*data, KsPasteboard::messageIDsType),
    QStringList({ QString::number(first), QString::number(second), QString::number(no_id) }));
  QString const link = message(first)->messageURLString();
  EXPECT_TRUE(link.startsWith("message://"));
  EXPECT_EQ(lines(*data, KsPasteboard::uriListType), QStringList({ link, message(second)->messageURLString() }));
  // The plain text is compared whole: links joined by a single newline, with none at the end.
  EXPECT_EQ(data->text(), link + "\n" + message(second)->messageURLString());
  QByteArray const titled = data->data(KsPasteboard::linkWithTitleType);
  // The bytes are UTF-16 in the machine's byte order, two per unit, hence half the size. Passing
  // the length means no terminator is needed.
  QString const decoded = QString::fromUtf16(reinterpret_cast<char16_t const*>(titled.constData()), titled.size() / 2);
  EXPECT_THAT(decoded.toStdString(), testing::StartsWith(link.toStdString() + "\n" + store().name_for_msg_id(first)));

  // Reading back goes by the ids, so the message without a link returns too, in the order given.
  KsMessages const back = KsPasteboard::messagesFromMimeData(*data);
  EXPECT_EQ(back, KsMessages({ message(first), message(second), message(no_id) }));

  // Only sub-parts: nothing to write.
  EXPECT_FALSE(KsPasteboard::mimeDataForMessages({ parts.back() }, false));
}

TEST_F(pasteboard_test_t, ids_from_another_program_select_only_stored_messages)
{
  int32_t const stored = add_with_attachment("paste-foreign");
  // This id is in the store but belongs to a part, not a message, so it must not be selected.
  int32_t const part = message(stored)->subParts().back()->msgID();
  QMimeData foreign;
  // Each entry but the last must be dropped: an id not stored, text, a negative, zero, a part, and
  // 2147483648, which is one more than an int32_t holds and would turn negative if narrowed. The
  // last is valid despite the spaces around it.
  foreign.setData(KsPasteboard::messageIDsType,
    QByteArray("999999\nnot a number\n-3\n0\n") + QByteArray::number(part) + "\n2147483648\n " + QByteArray::number(stored) + " \n");
  EXPECT_EQ(KsPasteboard::messagesFromMimeData(foreign), KsMessages({ message(stored) }));

  QMimeData plain; // links only, as a browser writes them
  // The link names the message stored above (%3C and %3E are the angle brackets), yet nothing is
  // selected, because only the id list is read.
  plain.setData(KsPasteboard::uriListType, "message://%3Cpaste-foreign@example.com%3E\r\n");
  EXPECT_TRUE(KsPasteboard::messagesFromMimeData(plain).empty());
}

TEST_F(pasteboard_test_t, files_are_written_at_once_privately_and_held_while_the_data_lives)
{
  int32_t const id = add_with_attachment("paste-file");
  // The same message is written twice with both results alive, to show that neither depends on the
  // other's file.
  std::unique_ptr<QMimeData> first = KsPasteboard::mimeDataForMessages({ message(id) }, true);
  std::unique_ptr<QMimeData> second = KsPasteboard::mimeDataForMessages({ message(id) }, true);
  ASSERT_TRUE(first && second);
  QStringList const uris = lines(*first, KsPasteboard::uriListType);
  // The written file comes first. files() names only that one, so the second entry is not a file.
  ASSERT_EQ(uris.size(), 2);
  QString const path = QUrl(uris.front()).toLocalFile();
  ASSERT_TRUE(std::filesystem::exists(path.toStdString())) << path.toStdString();
  EXPECT_EQ(static_cast<KsMessageMimeData*>(first.get())->files(), QStringList({ path }));
  // The store's own name for the message, in its private temporary folder.
  EXPECT_THAT(path.toStdString(), HasSubstr("com.zorvath.Kestrion.pasteboard"));
  EXPECT_TRUE(path.endsWith(".eml"));
  struct stat info{};
  ASSERT_EQ(::stat(std::filesystem::path(path.toStdString()).parent_path().c_str(), &info), 0);
  // Masks the group and other bits of the folder's mode: 0700 gives 0, while 0750 would leave
  // 0050.
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // Kept before the resets, since files() cannot be asked once its object is gone. Dropping the
  // first object must leave this file alone.
  QString const other = static_cast<KsMessageMimeData*>(second.get())->files().value(0);
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(other.toStdString()));
  second.reset();
  EXPECT_FALSE(std::filesystem::exists(other.toStdString()));
  EXPECT_FALSE(std::filesystem::exists(path.toStdString()));
}

// --- message styles ----------------------------------------------------------------------

class message_style_test_t : public model_test_t {
protected:
  // The query matches any part of the subject, so 'style-b' finds both "style-a style-b" and
  // "style-b-only". The uuid serves as the name too.
  static KsMailboxRef styled(KsMailboxRef const& parent, char const* uuid, QString const& subject)
  {
    KsMailboxRef const node = KsMailbox::mailboxWithDictionary(
      { { "name", uuid }, { "uuid", uuid }, { "query", "subject ~ '" + subject.toStdString() + "'" } }, parent);
    return node;
  }
  // Both settings are needed: a mailbox with a colour but without the flag is passed over when a
  // message's colour is looked up.
  static void colour(KsMailboxRef const& node, char const* color)
  {
    node->useColorInMessageList = true;
    node->setColor(QString(color));
  }
};

TEST_F(message_style_test_t, the_first_coloured_mailbox_gives_colour_and_symbol_traits_add_up)
{
  // Matches every mailbox below, while the next message misses STYLE-A and its child, so the two
  // get different colours.
  int32_t const both = add_simple("style-a style-b");
  int32_t const later = add_simple("style-b-only");
  KsMailboxRef const root = KsMailbox::mailboxWithName("Style root");
  KsMailboxRef const a = styled(root, "STYLE-A", "style-a");
  KsMailboxRef const a_child = styled(a, "STYLE-A-CHILD", "style-a");
  KsMailboxRef const bold = styled(root, "STYLE-BOLD", "style-");
  KsMailboxRef const italic = styled(root, "STYLE-ITALIC", "style-b");
  KsMailboxRef const not_shown = styled(root, "STYLE-NOT-SHOWN", "style-");
  KsMailboxRef const b = styled(root, "STYLE-B", "style-b");
  colour(a, "#ff0000");
  colour(a_child, "#0000ff");
  bold->fontStyle = "bold";
  italic->fontStyle = "italic";
  not_shown->setColor(QString("#00ff00")); // colour without useColorInMessageList
  not_shown->fontStyle = "Bold";           // letter case matters
  colour(b, "#ffff00");

  KsMessageStyle& styles = KsMessageStyle::sharedInstance();
  styles.setRootMailbox(root);
  KsMailboxRef symbol;
  // Six digits come back as eight, with an opaque alpha added: #ff0000 becomes #ff0000ff.
  EXPECT_EQ(styles.colorForMessage(*message(both), &symbol), QString("#ff0000ff"));
  EXPECT_EQ(symbol, a); // the parent wins over its submailbox
  // The two traits come from different mailboxes, neither of which has a colour, so the search for
  // fonts does not stop at the first match.
  bool is_bold = false;
  bool is_italic = false;
  styles.fontStylesForMessage(*message(both), is_bold, is_italic);
  EXPECT_TRUE(is_bold);
  EXPECT_TRUE(is_italic);

  // Starts as root so that a write can be seen: a match replaces it with the mailbox that gave the
  // colour, and no match leaves it as it was.
  KsMailboxRef untouched = root;
  EXPECT_EQ(styles.colorForMessage(*message(later), &untouched), QString("#ffff00ff"));
  EXPECT_EQ(untouched, b);
  // Contains "style" but not "style-", so none of the queries match.
  int32_t const plain = add_simple("unstyled");
  untouched = root;
  EXPECT_EQ(styles.colorForMessage(*message(plain), &untouched), std::nullopt);
  EXPECT_EQ(untouched, root);
  // Both are still true from the first message and must be cleared, or the check below could read
  // the old answer.
  is_bold = is_italic = false;
  styles.fontStylesForMessage(*message(plain), is_bold, is_italic);
  EXPECT_FALSE(is_bold || is_italic);

  // A new colour while a list shows: the next question answers with it.
  a->setColor(QString("#123456"));
  // The root is not set again, so the answer must follow the mailbox's change by itself. The
  // symbol argument may be left out.
  EXPECT_EQ(styles.colorForMessage(*message(both)), QString("#123456ff"));
  // The style object is shared by the whole process, so the root is taken away before this test's
  // mailboxes go out of scope.
  styles.setRootMailbox(nullptr);
}

} // namespace
} // namespace ks::test
