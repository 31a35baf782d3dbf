// Mailbox images: the symbol each kind of node is drawn with, the colour it
// is drawn in, images loaded by path, and a sidebar-like column of them.
// With KS_MAILBOX_GRAB set to a folder, the column is also written there as
// "mailbox_column.png" for looking at it.
#include "../model/model_fixture.h"

#include <mailboxes/mailbox_image.h>
#include <model/mailbox.h>

#include <toolkit/colors.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTreeWidget>

#include <gmock/gmock.h>

#include <cstdlib>

namespace ks::test {
namespace {

class mailbox_image_test_t : public model_test_t {
protected:
  void SetUp() override
  {
    top = node("", "", nullptr);
    root = node("Mailboxes", "MAILBOXES", top);
    sources = node("Accounts", "SOURCES", top);
    account = node("Home", model_account, sources);
  }
  void TearDown() override { top->exitCleanup(); }
  static KsMailboxRef node(QString const& name, QString const& uuid, KsMailboxRef const& parent)
  {
    KsMailboxRef const made = KsMailbox::mailboxWithName(name);
    made->setUUID(uuid);
    if(parent)
      parent->addMailbox(made);
    return made;
  }
  static KsMailboxRef standard(QString const& name, QString const& uuid, KsMailboxRef const& parent)
  {
    KsMailboxRef const made = node(name, uuid, parent);
    made->setStandardMailbox(true);
    return made;
  }
  // The share of the icon's opaque pixels that are close to `color`.
  static double share_in_color(QIcon const& icon, QColor const& color)
  {
    QImage const drawn = icon.pixmap(QSize(16, 16), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    int opaque = 0, matching = 0;
    for(int y = 0; y < drawn.height(); ++y)
      for(int x = 0; x < drawn.width(); ++x) {
        QColor const pixel = drawn.pixelColor(x, y);
        if(pixel.alpha() < 128)
          continue;
        ++opaque;
        if(std::abs(pixel.red() - color.red()) < 24 && std::abs(pixel.green() - color.green()) < 24
          && std::abs(pixel.blue() - color.blue()) < 24)
          ++matching;
      }
    return opaque ? double(matching) / opaque : 0;
  }
  KsMailboxRef top, root, sources, account;
};

TEST_F(mailbox_image_test_t, each_kind_draws_its_symbol)
{
  struct row_t {
    KsMailboxRef mailbox;
    char const* symbol; // the symbol the image was made from; null: no image name at all
  };
  KsMailboxRef const today = node("Today", "IMAGES-TODAY", root);
  today->set = KsMailboxSet::mailbox("INBOX");
  KsMailboxRef const lower = node("today", "IMAGES-LOWER", root);
  lower->set = KsMailboxSet::mailbox("INBOX");
  KsMailboxRef const unset = node("Loose", "IMAGES-LOOSE", root);
  KsMailboxRef const starred = node("Starred", "IMAGES-STARRED", root);
  starred->setSymbol(QString("star"));
  KsMailboxRef const unknown = node("Odd", "IMAGES-ODD", root);
  unknown->setSymbol(QString("no.such.symbol"));
  // A file path while symbols are in use is a symbol nobody knows.
  KsMailboxRef const pathed = node("Pathed", "IMAGES-PATHED", root);
  pathed->imagePath = "/nowhere/Sidebar.png";
  KsMailboxRef const junk = node("Spam", QString(model_account) + "/Spam", account);
  junk->setMailboxType(QString("junk"));
  junk->updateMailboxType();
  KsMailboxRef const plain = node("Work", QString(model_account) + "/Work", account);
  for(row_t const& row : std::vector<row_t>{ { today, "calendar.badge.exclamationmark" }, { lower, "gearshape" },
        { unset, "folder" }, { starred, "star" }, { unknown, "questionmark.square.dashed" },
        { pathed, "questionmark.square.dashed" }, { junk, "xmark.bin" }, { plain, "folder" },
        { standard("Sent", "SENT", root), "paperplane" }, { standard("All", "ALL_MESSAGES", root), "envelope" },
        // No service image is shipped for the account's host.
        { account, "network" }, { sources, nullptr } }) {
    QIcon const drawn = mailboxes::image(*row.mailbox);
    EXPECT_EQ(row.mailbox->symbolImage, row.symbol ? std::optional<QString>(row.symbol) : std::nullopt)
      << row.mailbox->name().toStdString();
    EXPECT_EQ(drawn.isNull(), !row.symbol) << row.mailbox->name().toStdString();
    EXPECT_EQ(mailboxes::regularImage(*row.mailbox).isNull(), drawn.isNull());
  }

  // A change of symbol or type drops the image; the next one follows it.
  starred->setSymbol(QString("flag"));
  EXPECT_EQ(starred->symbolImage, std::nullopt);
  mailboxes::image(*starred);
  EXPECT_EQ(starred->symbolImage, QString("flag"));
  junk->setMailboxType(QString("trash"));
  junk->updateMailboxType();
  mailboxes::image(*junk);
  EXPECT_EQ(junk->symbolImage, QString("trash"));
}

TEST_F(mailbox_image_test_t, colours_come_from_the_node_then_its_kind)
{
  KsMailboxRef const red = node("Red", "IMAGES-RED", root);
  red->set = KsMailboxSet::mailbox("INBOX");
  red->setColorName(QString("#ff0000"));
  QIcon const drawn = mailboxes::coloredImage(*red, 16);
  EXPECT_TRUE(red->isColored);
  EXPECT_GT(share_in_color(drawn, QColor(255, 0, 0)), 0.9);
  // The caller's colour wins over the node's.
  EXPECT_GT(share_in_color(mailboxes::coloredImage(*red, 16, 0, 0, QColor(0, 160, 0)), QColor(0, 160, 0)), 0.9);

  // A server mailbox without a colour of its own is blue.
  KsMailboxRef const work = node("Work", QString(model_account) + "/Work", account);
  QColor const blue = *vez::toolkit::color_with_string("systemBlueColor", vez::toolkit::is_dark_palette());
  EXPECT_GT(share_in_color(mailboxes::coloredImage(*work, 16), blue), 0.9);
  EXPECT_TRUE(work->isColored);

  // A smart mailbox without colour has none, unless the caller falls back.
  KsMailboxRef const plain = node("Plain", "IMAGES-PLAIN", root);
  mailboxes::coloredImage(*plain, 16);
  EXPECT_FALSE(plain->isColored);
  EXPECT_GT(share_in_color(mailboxes::coloredImage(*plain, 16, 0, 0, std::nullopt, QColor(0, 0, 255)), QColor(0, 0, 255)), 0.9);
  EXPECT_TRUE(plain->isColored);

  // An empty colour name asks for the symbol's own colours; a colour name
  // that does not read falls back to the kind's colour.
  work->setColorName(QString(""));
  EXPECT_FALSE(mailboxes::coloredImage(*work, 16).isNull());
  EXPECT_TRUE(work->isColored);
  work->setColorName(QString("chartreuse-ish"));
  EXPECT_GT(share_in_color(mailboxes::coloredImage(*work, 16), blue), 0.9);
}

TEST_F(mailbox_image_test_t, images_by_path_and_old_style_images)
{
  QString const folder = QString::fromStdString(support()) + "images/";
  QDir().mkpath(folder);
  QString const path = folder + "SidebarHome.png";
  QImage square(8, 8, QImage::Format_ARGB32);
  square.fill(Qt::red);
  ASSERT_TRUE(square.save(path));
  EXPECT_EQ(mailboxes::LoadImage(path).size(), QSize(8, 8));
  // Kept under its path once read.
  QFile::remove(path);
  EXPECT_EQ(mailboxes::LoadImage(path).size(), QSize(8, 8));
  // Unreadable or missing: nothing, and no fault.
  QString const broken = folder + "broken.png";
  QFile file(broken);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not an image");
  file.close();
  EXPECT_TRUE(mailboxes::LoadImage(broken).isNull());
  EXPECT_TRUE(mailboxes::LoadImage(folder + "missing.png").isNull());
  EXPECT_TRUE(mailboxes::LoadImage("MailboxNoSuchTemplate").isNull());
  EXPECT_TRUE(mailboxes::LoadImage("").isNull());

  KsMailboxRef const smart = node("Smart", "IMAGES-SMART", root);
  smart->set = KsMailboxSet::mailbox("INBOX");
  KsMailboxRef const loose = node("Loose", "IMAGES-LOOSE2", root);
  KsMailboxRef const pictured = node("Pictured", "IMAGES-PICTURED", root);
  pictured->imagePath = path;
  EXPECT_EQ(mailboxes::oldImage(*smart).name(), "folder-saved-search");
  EXPECT_EQ(mailboxes::oldImage(*loose).name(), "folder");
  EXPECT_EQ(mailboxes::oldImage(*account).name(), "network-server");
  EXPECT_FALSE(mailboxes::oldImage(*pictured).isNull());
  EXPECT_TRUE(mailboxes::oldImage(*root).isNull());
}

// The sidebar as the outline will show it, in the current palette: every
// row has its image, and the images of coloured rows are in their colour.
TEST_F(mailbox_image_test_t, a_sidebar_column_draws)
{
  KsMailboxRef const inbox = standard("Inbox", "INBOX", root);
  KsMailboxRef const sent = standard("Sent", "SENT", root);
  KsMailboxRef const drafts = standard("Drafts", "DRAFTS", root);
  KsMailboxRef const junk = standard("Junk", "JUNK", root);
  KsMailboxRef const trash = standard("Trash", "TRASH", root);
  KsMailboxRef const archive = standard("Archive", "ARCHIVE", root);
  KsMailboxRef const today = node("Today", "IMAGES-COLUMN-TODAY", root);
  today->set = KsMailboxSet::mailbox("INBOX");
  KsMailboxRef const clients = node("Clients", "IMAGES-COLUMN-CLIENTS", root);
  clients->set = KsMailboxSet::mailbox("INBOX");
  clients->setColorName(QString("systemOrangeColor"));
  KsMailboxRef const server_inbox = node("INBOX", model_inbox, account);
  KsMailboxRef const projects = node("Projects", QString(model_account) + "/Projects", account);
  projects->setColorName(QString("#2e9e44"));

  QTreeWidget column;
  column.setHeaderHidden(true);
  column.setAccessibleName(QStringLiteral("Mailboxes"));
  column.setIconSize(QSize(16, 16));
  column.setRootIsDecorated(false);
  column.setFrameShape(QFrame::NoFrame);
  std::vector<KsMailboxRef> const rows = { inbox, sent, drafts, junk, trash, archive, today, clients, account,
    server_inbox, projects };
  for(KsMailboxRef const& heading : { root, sources }) {
    auto* const item = new QTreeWidgetItem(&column, QStringList(heading->displayName().toUpper()));
    QFont font = column.font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 0.85);
    item->setFont(0, font);
    item->setForeground(0, column.palette().color(QPalette::PlaceholderText));
    item->setFlags(Qt::ItemIsEnabled);
    for(KsMailboxRef const& row : rows) {
      bool const below_root = row->parent() == heading || (row->parent() && row->parent()->parent() == heading);
      if(!below_root)
        continue;
      auto* const child = new QTreeWidgetItem(item, QStringList(row->displayName()));
      child->setIcon(0, mailboxes::coloredImage(*row, 16, 0, 0, std::nullopt,
        column.palette().color(QPalette::Text)));
      EXPECT_FALSE(child->icon(0).isNull()) << row->name().toStdString();
      child->setData(0, Qt::AccessibleTextRole, row->fullName().isEmpty() ? row->displayName() : row->fullName());
    }
  }
  column.expandAll();
  column.setIndentation(12);
  column.resize(220, (column.sizeHintForRow(0) + 2) * 15 + 16);
  column.show();
  QImage const shot = column.grab().toImage();
  ASSERT_FALSE(shot.isNull());
  QColor const green(0x2e, 0x9e, 0x44);
  EXPECT_GT(share_in_color(mailboxes::coloredImage(*projects, 16), green), 0.9);
  if(char const* const out = std::getenv("KS_MAILBOX_GRAB")) {
    QDir().mkpath(out);
    EXPECT_TRUE(shot.save(QString::fromUtf8(out) + "/mailbox_column.png"));
  }
}

} // namespace
} // namespace ks::test
