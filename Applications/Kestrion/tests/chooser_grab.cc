// Renders the toolkit's controls to PNGs on Qt's offscreen platform, so
// their look can be checked without a display: a chooser panel (search
// field, file rows with matches, a selected row without focus, a separator,
// a pop-up sized to fit, tinted symbols) and a menu with file icons:
//   kestrion_chooser_grab out.png [dark]
// writes out.png, out-menu.png and out-alert.png (an alert whose focus is on
// its safe button); QT_SCALE_FACTOR=2 renders at twice the
// size.
#include "grab_style.h"

#include <toolkit/alert_focus.h>
#include <toolkit/file_icon.h>
#include <toolkit/file_table_cell.h>
#include <toolkit/inactive_row_view.h>
#include <toolkit/linked_search_field.h>
#include <toolkit/colors.h>
#include <toolkit/menu_item.h>
#include <toolkit/popup_size.h>
#include <toolkit/separator_box.h>
#include <toolkit/symbol_tint.h>

#include <QtCore/QTimer>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A name with its first `matched` letters marked as the filter's match.
attributed_text_t matched(QString const& text, int from, int length)
{
  QTextCharFormat match;
  match.setBackground(vez::toolkit::matched_text_background_color());
  match.setUnderlineStyle(QTextCharFormat::SingleUnderline);
  match.setUnderlineColor(vez::toolkit::matched_text_underline_color());
  // Marks one range, counted from 0: in "Guest invitations.txt" a start of 6 and a length of 3
  // mark "inv".
  return {text, {{from, length, match}}};
}

// Builds one row without a parent; the layout it is added to gives it one. The match is always
// three letters long, the length of the "inv" typed into the search field, so a row for another
// filter text would need another length.
VezInactiveTableRowView* file_row(QString const& path, QString const& name, QString const& folder, int match_from)
{
  auto* row = new VezInactiveTableRowView;
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* close = new QToolButton;
  close->setIcon(QIcon::fromTheme(QStringLiteral("window-close")));
  close->setAutoRaise(true);
  close->setAccessibleName(QStringLiteral("Remove from recent files"));
  auto* cell = new VezFileTableCellView(close, row);
  cell->set_object_value({vez::toolkit::icon_for_file(path.toStdString()), matched(name, match_from, 3), {folder, {}}});
  layout->addWidget(cell);
  // Read after the value is set, since nothing else here gives the cell a name. It is a copy: a
  // value set on the cell later does not change the row's name.
  row->setAccessibleName(cell->accessibleName());
  return row;
}

} // namespace

int main(int argc, char** argv)
{
  if(argc < 2) {
    std::fprintf(stderr, "usage: %s out.png [dark]\n", argv[0]);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Qt picks its platform while this object is made, so the variable above has to be set first.
  // Its last argument, 0, leaves a platform the caller has already chosen in place.
  QApplication app(argc, argv);
  ks::grab::use_style(argc > 2 ? argv[2] : nullptr);

  QWidget panel;
  panel.setWindowTitle(QStringLiteral("Open Recent"));
  panel.setAccessibleName(QStringLiteral("Open Recent"));
  auto* layout = new QVBoxLayout(&panel);
  auto* search = new VezLinkedSearchField;
  search->setText(QStringLiteral("inv"));
  layout->addWidget(search);

  auto* rows = new QWidget;
  // Without its own filled background the list would show the panel's window colour between and
  // behind the rows.
  rows->setAutoFillBackground(true);
  rows->setBackgroundRole(QPalette::Base);
  auto* rows_layout = new QVBoxLayout(rows);
  rows_layout->setContentsMargins(0, 0, 0, 0);
  rows_layout->setSpacing(0);
  VezInactiveTableRowView* first = file_row(QStringLiteral("/tmp/Invoice March.pdf"), QStringLiteral("Invoice March.pdf"), QStringLiteral("~/Documents/Bills/2026"), 0);
  rows_layout->addWidget(first);
  // Name and folder are both longer than a panel 360 wide can show, so the picture tells how a row
  // deals with too little room.
  rows_layout->addWidget(file_row(QStringLiteral("/tmp/Inventory.ods"), QStringLiteral("Inventory of the cellar and the garden shed.ods"),
    QStringLiteral("~/Documents/Household/Lists kept for the insurance/2026/Spring"), 0));
  rows_layout->addWidget(file_row(QStringLiteral("/tmp/Guest invitations.txt"), QStringLiteral("Guest invitations.txt"), QStringLiteral("~/Desktop"), 6));
  layout->addWidget(rows);

  layout->addWidget(VezCreateNSBoxSeparator());

  auto* options = new QHBoxLayout;
  auto* sort_label = new QLabel(QStringLiteral("&Sort by:"));
  auto* sort = new QComboBox;
  sort->addItems({QStringLiteral("Date Last Opened"), QStringLiteral("Name"), QStringLiteral("Folder")});
  sort->setAccessibleName(QStringLiteral("Sort by"));
  sort_label->setBuddy(sort);
  options->addWidget(sort_label);
  options->addWidget(sort);
  // Called once the entries are in, as the width is to fit them; 120 is the least it may become.
  vez::toolkit::size_to_fit_with_minimum_width(sort, 120);
  options->addStretch();
  // The last colour is invalid on purpose: it turns into no colour at all below, so "trash" shows
  // the untinted symbol beside the three tinted ones.
  for(auto const& [symbol, color] : {std::pair{"tray", QColor(10, 132, 255)}, std::pair{"flag.fill", QColor(255, 149, 0)}, std::pair{"paperplane", QColor(52, 199, 89)}, std::pair{"trash", QColor()}}) {
    auto* label = new QLabel;
    QIcon const icon = vez::toolkit::icon_for_symbol(symbol, color.isValid() ? std::optional<QColor>(color) : std::nullopt);
    // The size is in logical pixels and the ratio gives the real ones: at QT_SCALE_FACTOR=2 the
    // symbol is drawn with 32 by 32 pixels and stays sharp.
    label->setPixmap(icon.pixmap(QSize(16, 16), panel.devicePixelRatioF()));
    label->setAccessibleName(QString::fromLatin1(symbol));
    options->addWidget(label);
  }
  layout->addLayout(options);
  // The width is fixed and the height follows the content, so this comes after the last layout is
  // added.
  panel.resize(360, panel.sizeHint().height());
  panel.show();
  // The row is marked as selected while the search field takes the focus, which gives the look of
  // a selection in a list without focus.
  first->set_draw_as_highlighted(true);
  first->set_selected(true);
  search->setFocus();

  QMenu menu(QStringLiteral("Open Recent"));
  menu.setAccessibleName(QStringLiteral("Open Recent"));
  // The entry's title is the part after the last slash, "/tmp/README" giving "README"; the icon is
  // asked for with the whole path.
  for(char const* path : {"/tmp/Invoice March.pdf", "/tmp/Inventory.ods", "/tmp/Guest invitations.txt", "/tmp/holiday.jpg", "/tmp/README"}) {
    QAction* action = menu.addAction(QString::fromUtf8(path).section(u'/', -1));
    vez::toolkit::set_icon_for_file(action, path);
  }
  menu.addSeparator();
  QAction* threads = menu.addAction(QStringLiteral("Show Threads"));
  vez::toolkit::set_inactive_key_equivalent(threads, "@t");
  vez::toolkit::set_dynamic_title(threads, QStringLiteral("Hide Threads"));

  bool saved = false;
  QString const path = QString::fromLocal8Bit(argv[1]);
  // The steps are chained timers, each started by the one before, so a window has time to be drawn
  // before it is grabbed. They capture main's variables by reference, which holds because main
  // stays in exec() until the last step quits.
  QTimer::singleShot(200, [&] {
    panel.activateWindow();
    QTimer::singleShot(100, [&] {
      // The first picture sets the result. The later ones put the grab to the left of `&& saved`,
      // so they are written even after a failure and cannot hide it.
      saved = panel.grab().save(path);
      menu.popup(QPoint(0, 0));
      QTimer::singleShot(200, [&] {
        QString menu_path = path;
        // The path has to contain ".png", the text that is replaced: "out.png" becomes
        // "out-menu.png". Without it the name would stay the same and the menu's picture would
        // overwrite the panel's.
        menu_path.replace(QStringLiteral(".png"), QStringLiteral("-menu.png"));
        saved = menu.grab().save(menu_path) && saved;
        menu.hide();
        // The panel is the parent and deletes the alert when main ends.
        auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Delete Mailbox"),
          QStringLiteral("Delete the mailbox “Receipts”?"), QMessageBox::NoButton, &panel);
        alert->setInformativeText(QStringLiteral("Its 214 messages are moved to the Trash."));
        QPushButton* remove = alert->addButton(QStringLiteral("Delete"), QMessageBox::AcceptRole);
        QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        // Delete is the default button while the focus is put on Cancel, so one picture shows how
        // the two states are told apart.
        alert->setDefaultButton(remove);
        alert->setAccessibleName(alert->text());
        VezMakeNSAlertButtonFirstResponder(alert, cancel);
        alert->show();
        alert->activateWindow();
        // The pointer is captured by value because this step's local variable is gone when the
        // timer fires.
        QTimer::singleShot(200, [&, alert] {
          QString alert_path = path;
          alert_path.replace(QStringLiteral(".png"), QStringLiteral("-alert.png"));
          saved = alert->grab().save(alert_path) && saved;
          QApplication::quit();
        });
      });
    });
  });
  app.exec();
  return saved ? 0 : 1;
}
