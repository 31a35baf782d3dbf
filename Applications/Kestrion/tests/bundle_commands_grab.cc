// Renders the scripts pop-up and the question before opening attachments
// that could run to PNGs offscreen:
//   kestrion_bundle_commands_grab OUT_FOLDER [dark]
// "scripts-pop-up" (the button closed, in a row as the rule editor places
// it), "scripts-menu" (the list open with a bundle's submenu beside it) and
// "open-attachment-prompt" (the sheet over a window, for one runnable
// attachment and for several). QT_SCALE_FACTOR=2 renders them at twice the
// size.
#include "grab_style.h"

#include <viewers/message_attachment_commands.h>
#include <viewers/scripts_pop_up_button.h>

#include <bundles/index.h>
#include <bundles/item.h>

#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>

namespace {

// Runs a nested event loop for 150 ms, so that showing, layout and painting queued by the calls
// before it are done by the time a picture is taken.
void grab_settle()
{
  QEventLoop loop;
  QTimer::singleShot(150, &loop, &QEventLoop::quit);
  loop.exec();
}

// Writes `name`.png into the folder and reports the outcome on stderr. Both format strings take
// exactly one %s, the path, and have to stay that way, since one argument list serves both.
bool save(QPixmap const& pixmap, QString const& folder, char const* name)
{
  QString const path = QDir(folder).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
  bool const saved = pixmap.save(path);
  std::fprintf(stderr, saved ? "Note: rendered %s\n" : "Error: could not write %s\n", path.toUtf8().constData());
  return saved;
}

// Fills the bundle index with three example bundles. The items say what exists; the menu map,
// keyed by a bundle's uuid, gives the order of its submenu.
void install_bundles()
{
  struct command_t {
    char const* uuid;
    char const* name;
  };
  struct bundle_t {
    char const* uuid;
    char const* name;
    std::vector<command_t> commands;
  };
  std::vector<bundle_t> const bundles{
    { "6B0D0000-0000-4000-8000-000000000001", "Mail Tools", { { "6B0D0000-0000-4000-8000-0000000000A1", "Archive Newsletters" },
      { "6B0D0000-0000-4000-8000-0000000000A2", "Summarise Thread" }, { nullptr, nullptr },
      { "6B0D0000-0000-4000-8000-0000000000A3", "Open in Editor" } } },
    { "6B0D0000-0000-4000-8000-000000000002", "GnuPG", { { "6B0D0000-0000-4000-8000-0000000000B1", "Verify Signature" } } },
    { "6B0D0000-0000-4000-8000-000000000003", "Calendar Invitations",
      { { "6B0D0000-0000-4000-8000-0000000000C1", "Accept and File Under Meetings" } } },
  };
  // The separator is an item of its own and goes in once, while the menus refer to it by
  // kSeparatorUUID as often as they need it.
  std::vector<bundles::item_ptr> items{ bundles::item_t::menu_item_separator() };
  bundles::menu_map_t menus;
  for(bundle_t const& bundle : bundles) {
    // The bundle's item comes before its commands because each command is constructed with it as
    // owner.
    auto owner = std::make_shared<bundles::item_t>(vez::uuid_t(bundle.uuid), nullptr, bundles::kItemTypeBundle);
    owner->initialize({ { "uuid", bundle.uuid }, { "name", bundle.name } });
    items.push_back(owner);
    for(command_t const& command : bundle.commands) {
      // A record without a uuid marks a separator and makes no item. Mail Tools so gets four menu
      // entries from its four records (two commands, the separator, one command) but adds only
      // three command items.
      if(!command.uuid) {
        menus[owner->uuid()].push_back(vez::uuid_t(bundles::kSeparatorUUID));
        continue;
      }
      auto item = std::make_shared<bundles::item_t>(vez::uuid_t(command.uuid), owner, bundles::kItemTypeCommand);
      item->initialize({ { "uuid", command.uuid }, { "name", command.name } });
      items.push_back(item);
      menus[owner->uuid()].push_back(item->uuid());
    }
  }
  bundles::set_index(items, menus);
}

} // namespace

int main(int argc, char** argv)
{
  if(!ks::grab::start(argc, argv, "OUT_FOLDER [dark]"))
    return 2;
  QApplication application(argc, argv);
  ks::grab::use_style(argc > 2 ? argv[2] : nullptr);
  QString const folder = QString::fromLocal8Bit(argv[1]);
  // The index has to be filled before the buttons below look for scripts in it. The uuid selected
  // on the first button is that of "Summarise Thread"; the second button is left without a script
  // to show that state.
  install_bundles();
  bool ok = true;

  // Closed, as a row of the rule editor places it.
  QWidget row;
  row.setWindowTitle(QStringLiteral("Scripts pop-up"));
  auto* layout = new QHBoxLayout(&row);
  layout->addWidget(new QLabel(QObject::tr("Run script")));
  auto* button = new KsScriptsPopUpButton;
  button->set_selected_script(QStringLiteral("6B0D0000-0000-4000-8000-0000000000A2"));
  layout->addWidget(button);
  auto* unset = new KsScriptsPopUpButton;
  layout->addWidget(new QLabel(QObject::tr("or")));
  layout->addWidget(unset);
  layout->addStretch(1);
  row.resize(640, row.sizeHint().height());
  row.show();
  grab_settle();
  // `&=` does not short-circuit: after a failed write the later pictures are still made, and the
  // failure is kept for the exit status.
  ok &= save(row.grab(), folder, "scripts-pop-up");

  // Open: the list, and the first bundle's submenu beside it.
  button->rebuild_menu();
  QMenu* const menu = button->pop_up_menu();
  menu->popup(row.mapToGlobal(button->geometry().bottomLeft()));
  grab_settle();
  // Entry 4 has to be the first bundle's, with a submenu, because the result is used unchecked. A
  // change to the entries that lead the list needs a new number here.
  QMenu* const submenu = menu->actions().at(4)->menu();
  // popup() emits this signal too, so whatever is connected to it runs twice here.
  Q_EMIT submenu->aboutToShow();
  submenu->popup(menu->mapToGlobal(QPoint(menu->width(), 0)));
  grab_settle();
  // Composed in device pixels, whatever the scale.
  QImage list = menu->grab().toImage();
  QImage entries = submenu->grab().toImage();
  // Eight logical pixels, worked out while the image still carries its ratio: 8 device pixels at
  // scale 1, 16 at scale 2.
  int const gap = int(8 * list.devicePixelRatio());
  // With the ratio left at 2 the painter would draw each image at half its pixel size, while the
  // pixmap below is measured in full pixels.
  list.setDevicePixelRatio(1);
  entries.setDevicePixelRatio(1);
  QPixmap both(list.width() + gap + entries.width(), std::max(list.height(), entries.height()));
  both.fill(QApplication::palette().color(QPalette::Window));
  {
    // The block ends the painter before the pixmap is saved.
    QPainter painter(&both);
    painter.drawImage(0, 0, list);
    painter.drawImage(list.width() + gap, 0, entries);
  }
  ok &= save(both, folder, "scripts-menu");
  submenu->hide();
  menu->hide();

  // The question before opening, over a window.
  QWidget window;
  window.setWindowTitle(QStringLiteral("Inbox"));
  window.resize(620, 400);
  window.show();
  grab_settle();
  // The answer is ignored, as only the look matters. A null result means no question was put up;
  // its picture is then skipped without counting as a failure.
  QMessageBox* const one = KsMessageAttachmentCommands::ask_before_opening(&window, { QStringLiteral("/tmp/x/Invitation.desktop") }, [](bool) {});
  grab_settle();
  if(one)
    ok &= save(one->grab(), folder, "open-attachment-prompt");
  // Closes the first question before the second is asked over the same window. The pointer is not
  // used after this.
  if(one)
    one->reject();
  grab_settle();
  QMessageBox* const several = KsMessageAttachmentCommands::ask_before_opening(&window,
    { QStringLiteral("/tmp/x/setup.exe"), QStringLiteral("/tmp/x/install.sh"), QStringLiteral("/tmp/x/Quarterly report.pdf") },
    [](bool) {});
  grab_settle();
  if(several)
    ok &= save(several->grab(), folder, "open-attachment-prompt-several");
  // Replaces the example bundles in the index with the lone separator while the application object
  // still exists.
  bundles::set_index({ bundles::item_t::menu_item_separator() }, {});
  return ok ? 0 : 1;
}
