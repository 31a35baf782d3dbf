// Renders the filterable chooser and the symbol picker to PNGs on Qt's
// offscreen platform, so their look can be checked without a display:
//   kestrion_chooser_window_grab out.png [dark]
// writes out.png (a chooser over mailbox names with "re" typed and the second
// match selected), out-many.png (10,000 names, "rec" typed, the list's end
// selected: rows made as they are shown), out-symbols.png (the symbol picker) and
// out-symbols-list.png (its open list); QT_SCALE_FACTOR=2 renders at twice
// the size.
#include "grab_style.h"

#include <toolkit/chooser.h>
#include <toolkit/linked_search_field.h>
#include <toolkit/symbol_panel.h>
#include <toolkit/table_view_navigation.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTableView>

#include <string>
#include <vector>

namespace {

class mailbox_chooser_t final : public VezChooser {
public:
  mailbox_chooser_t()
  {
    window()->setWindowTitle(QStringLiteral("Go to Mailbox"));
    update_items();
  }

protected:
  void update_items() override { set_items(_ranker.rank(filter_string().toStdString())); }
  void update_status_text() override
  {
    QList<item_t> const selected = selected_items();
    status_text_field()->setText(selected.isEmpty() ? QString() : QStringLiteral("Go to “%1”").arg(selected.front().value("name").value<attributed_text_t>().text));
  }

private:
  vez::toolkit::name_ranker_t _ranker{{"Inbox", "Archive", "Receipts", "Sent Messages", "Drafts", "Travel/Reservations 2026",
    "Projects/Renovation/Quotes from the builders and the electrician", "Family/Recipes", "Junk", "Trash", "Newsletters/Reading list",
    "Clubs/Rowing", "Work/Reports", "Work/Reviews", "Taxes/Returns"}};
};

// 10,000 names, as many mailboxes as a large account has.
class many_mailboxes_chooser_t final : public VezChooser {
public:
  many_mailboxes_chooser_t() : _ranker(names())
  {
    window()->setWindowTitle(QStringLiteral("Go to Mailbox"));
    update_items();
  }

protected:
  void update_items() override { set_items(_ranker.rank(filter_string().toStdString())); }

private:
  static std::vector<std::string> names()
  {
    char const* const folders[] = {"Receipts", "Travel", "Reports", "Recipes", "Invoices"};
    std::vector<std::string> names;
    for(int i = 0; i < 10000; ++i)
      names.push_back("Account " + std::to_string(i / 100) + "/" + folders[i % 5] + " " + std::to_string(2000 + i % 27));
    return names;
  }
  vez::toolkit::name_ranker_t _ranker;
};

} // namespace

int main(int argc, char** argv)
{
  if(!ks::grab::start(argc, argv, "out.png [dark]"))
    return 2;
  // The windows keep their frames in the user defaults: a throw-away folder,
  // so every grab starts from the default frames.
  QTemporaryDir settings;
  ::setenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  ks::grab::use_style(argc > 2 ? argv[2] : nullptr);

  mailbox_chooser_t chooser;
  chooser.window()->resize(400, 420);
  chooser.show_window();
  chooser.set_filter_string(QStringLiteral("re"));
  VezPerformTableViewActionFromSelector(chooser.table_view(), "moveDown:");

  many_mailboxes_chooser_t many;
  many.window()->resize(400, 420);
  many.window()->show();
  many.set_filter_string(QStringLiteral("rec"));
  VezPerformTableViewActionFromSelector(many.table_view(), "moveToEndOfDocument:");

  VezSymbolPanel& panel = VezSymbolPanel::shared_instance();
  panel.set_placeholder_symbol(QStringLiteral("folder"));
  panel.set_symbol(QStringLiteral("paperplane"));

  bool saved = false;
  QString const path = QString::fromLocal8Bit(argv[1]);
  auto with_suffix = [&path](char const* suffix) {
    QString named = path;
    return named.replace(QStringLiteral(".png"), QString::fromLatin1(suffix));
  };
  QTimer::singleShot(200, [&] {
    chooser.window()->activateWindow();
    QTimer::singleShot(150, [&] {
      saved = chooser.window()->grab().save(path);
      saved = many.window()->grab().save(with_suffix("-many.png")) && saved;
      panel.show_window();
      QTimer::singleShot(200, [&] {
        saved = panel.window()->grab().save(with_suffix("-symbols.png")) && saved;
        QComboBox* box = panel.symbol_view_controller()->combo_box();
        box->showPopup();
        QTimer::singleShot(200, [&, box] {
          saved = box->view()->window()->grab().save(with_suffix("-symbols-list.png")) && saved;
          QApplication::quit();
        });
      });
    });
  });
  app.exec();
  return saved ? 0 : 1;
}
