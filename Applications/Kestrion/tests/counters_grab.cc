// Renders the counters and the controls around them to PNGs offscreen:
//   kestrion_counters_grab OUT_FOLDER [dark]
// "icon" (the window icon with corner badges, wide numbers side by side), "tray" (tray items: counts,
// a dimmed zero, a wide number), "badges" (list-cell badges in rows),
// "sounds" (the sounds pop-up closed) and "sounds-list" (its list open),
// "open-with" (the menu with a default application). QT_SCALE_FACTOR=2
// renders them at twice the size.
#include "grab_style.h"

#include <toolkit/application_icon.h>
#include <toolkit/badge_button.h>
#include <toolkit/open_with_menu.h>
#include <toolkit/sounds_pop_up.h>
#include <toolkit/status_bar_counters.h>

#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

using namespace vez::toolkit;

// Only the count, corner and colour are filled in; the remaining fields of counter_t keep their
// defaults. The corner name is read as Latin-1, so it has to be plain text such as "topRight".
counter_t counter(std::uint64_t count, char const* position, QColor color)
{
  counter_t c;
  c.count = count;
  c.position = QString::fromLatin1(position);
  c.color = color;
  return c;
}

// The label comes back without a parent, and the layout it is added to hands it to that layout's
// window. QPixmap needs a running QApplication, so this can be called only after main has made
// one.
QLabel* image_label(QImage const& image)
{
  auto* label = new QLabel;
  label->setPixmap(QPixmap::fromImage(image));
  return label;
}

// Runs a nested event loop for 150 ms so that the show, layout and paint events queued by a new
// widget are delivered before it is grabbed. It waits for a fixed time, not for a condition.
void settle()
{
  QEventLoop loop;
  QTimer::singleShot(150, &loop, &QEventLoop::quit);
  loop.exec();
}

} // namespace

// Each shot is built, shown, given time to settle and saved under its own name. The exit code is 2
// when the arguments are refused, 1 when at least one picture could not be written and 0
// otherwise. Since argv[1] is read below without a check, start has to refuse a call without a
// folder.
int main(int argc, char** argv)
{
  if(!ks::grab::start(argc, argv, "OUT_FOLDER [dark]"))
    return 2;
  QApplication app(argc, argv);
  ks::grab::use_style(argc > 2 ? argv[2] : nullptr);
  QString const folder = QString::fromLocal8Bit(argv[1]);
  // Missing parent folders are created too. The result is not looked at here: a folder that cannot
  // be made shows up as failed saves in the loop below.
  QDir().mkpath(folder);
  qreal const ratio = app.devicePixelRatio();

  struct shot_t {
    char const* name;
    std::function<QWidget*()> make;
  };
  // The widgets are made by functions so that each is built only when its turn comes, after the
  // previous one was hidden. The lambdas with [&] refer to ratio, which therefore has to outlive
  // this list.
  std::vector<shot_t> const shots = {
    {"icon", [&] {
      auto* window = new QWidget;
      auto* row = new QHBoxLayout(window);
      VezApplicationIconController& controller = VezApplicationIconController::shared();
      // The controller is one shared object, so the sink cleared here stays cleared for the shots
      // that follow.
      controller.set_launcher_sink(nullptr);
      std::vector<counter_t> const sets[] = {
        { counter(7, "topRight", QColor(0xe0393e)) },
        { counter(12, "topRight", QColor(0xe0393e)), counter(3, "bottomRight", QColor(0xf09a37)), counter(148, "bottomLeft", QColor(0x3478f6)) },
        // Wide numbers on both edges: smaller numbers, apart.
        { counter(1204, "topLeft", QColor(0x34a853)), counter(87, "topRight", QColor(0xe0393e)),
          counter(35210, "bottomLeft", QColor(0x3478f6)), counter(9, "bottomRight", QColor(0xf09a37)) },
        // Too wide even then: each keeps to its half.
        { counter(123456789012ull, "bottomLeft", QColor(0x3478f6)), counter(98765432109ull, "bottomRight", QColor(0xf09a37)) },
        // Alone, a wide number keeps its full size.
        { counter(35210, "bottomLeft", QColor(0x3478f6)) },
      };
      for(auto const& counters : sets) {
        // plan works out what is to be drawn from the whole set of counters, and paint then draws
        // that result onto the icon.
        QImage const painted = icon_counters::paint(controller.icon(), icon_counters::plan(counters, false).painted, false,
          icon_counters::counter_font(0), false);
        // The target is in device pixels: at a ratio of 2 the icon is scaled to fit 256 by 256.
        row->addWidget(image_label(painted.scaled(QSize(128, 128) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
      }
      return window;
    }},
    {"tray", [&] {
      auto* window = new QWidget;
      auto* row = new QHBoxLayout(window);
      // Of the two flags, the second is true only for "b", the dimmed zero.
      for(auto const& item : { tray_counters::item_t{ "a", QColor(0xe0393e), true, false, "3" },
             tray_counters::item_t{ "b", QColor(0xf09a37), true, true, "0" }, tray_counters::item_t{ "c", QColor(0x3478f6), true, false, "42" },
             tray_counters::item_t{ "d", QColor(0x34a853), true, false, "1234" } }) {
        QImage const image = tray_counters::paint(item, 22, ratio);
        row->addWidget(image_label(image));
      }
      row->addStretch();
      return window;
    }},
    {"badges", [] {
      auto* window = new QWidget;
      auto* column = new QVBoxLayout(window);
      // The values are written as 5u and QColor() so that all three tuples have one type, which a
      // braced list in a range-for needs. "Inbox" passes an invalid QColor, that is, no colour of
      // its own.
      for(auto const& [name, count, color] : { std::tuple{ "Inbox", 5u, QColor() }, std::tuple{ "Work", 1234u, QColor(0x3478f6) },
             std::tuple{ "Lists", 87u, QColor(0xe0393e) } }) {
        auto* cell = new VezTrackingTableCellView;
        auto* line = new QHBoxLayout(cell);
        line->setContentsMargins(6, 2, 6, 2);
        line->addWidget(new QLabel(QString::fromLatin1(name)));
        line->addStretch();
        auto* hide = new VezShowHideButton;
        hide->setText(QStringLiteral("Hide"));
        // The count 87 picks out the "Lists" row, the only one whose button is shown explicitly.
        if(count == 87u)
          hide->show();
        line->addWidget(hide);
        auto* badge = new VezBadgeButton;
        badge->setFixedHeight(16);
        badge->set_count(count);
        badge->set_primary_color(color);
        line->addWidget(badge);
        column->addWidget(cell);
      }
      // The width is fixed while the height follows the rows, so the 1234 badge has to share 220
      // pixels with its label.
      window->resize(220, window->sizeHint().height());
      return window;
    }},
    {"sounds", [] {
      auto* window = new QWidget;
      auto* form = new QFormLayout(window);
      // One button stays as constructed and the other is given a sound, so one picture holds both
      // states.
      auto* none = new VezSoundsPopUpButton;
      auto* chosen = new VezSoundsPopUpButton;
      chosen->set_selected_sound(QStringLiteral("Chime.wav"));
      chosen->rebuild();
      form->addRow(QStringLiteral("New mail sound:"), none);
      form->addRow(QStringLiteral("Sent mail sound:"), chosen);
      return window;
    }},
    {"sounds-list", [] {
      auto* pop_up = new VezSoundsPopUpButton;
      pop_up->set_selected_sound(QStringLiteral("Ping.wav"));
      pop_up->show();
      pop_up->showPopup();
      // The open list lives in a top-level window of its own. Returning that window, not the
      // button, makes the loop grab the list.
      return pop_up->view()->window();
    }},
    {"open-with", [] {
      auto* delegate = new VezOpenWithMenuDelegate({ QStringLiteral("/tmp/report.pdf") });
      // Entries share one default path unless given another. The two named "Okular" differ in id
      // and path, which puts two applications of the same name into the menu.
      auto app_of = [](char const* id, char const* name, char const* icon, char const* path = "/usr/share/applications/x.desktop") {
        open_with::application_t a;
        a.id = id;
        a.name = name;
        a.icon = icon;
        a.path = path;
        return a;
      };
      // The id after the list names the default application and matches the first entry.
      delegate->set_offers({ { { app_of("evince.desktop", "Document Viewer", "org.gnome.Evince"),
        app_of("gimp.desktop", "GNU Image Manipulation Program", "gimp"),
        app_of("ink.desktop", "Inkscape", "inkscape"),
        app_of("okular.desktop", "Okular", "okular", "/usr/share/applications/okular.desktop"),
        app_of("okular2.desktop", "Okular", "okular", "/opt/kde/share/applications/okular.desktop") },
        QStringLiteral("evince.desktop") } });
      auto* menu = new QMenu;
      delegate->fill(menu);
      // popup returns at once, where exec would block until the menu closed and the grab would
      // never see it open. The menu is filled first so that it opens at its full size.
      menu->popup(QPoint(20, 20));
      return static_cast<QWidget*>(menu);
    }},
  };
  bool saved = true;
  for(shot_t const& shot : shots) {
    QWidget* widget = shot.make();
    widget->show();
    settle();
    QString const path = folder + QLatin1Char('/') + QLatin1String(shot.name) + QStringLiteral(".png");
    // grab renders the widget itself, not the screen, and the .png ending selects the format. A
    // failed save is reported and remembered, and the remaining shots are still made.
    if(!widget->grab().save(path)) {
      std::fprintf(stderr, "Error: Could not write %s\n", path.toLocal8Bit().constData());
      saved = false;
    }
    // Hidden but not deleted: the widgets last until the program ends, and an open menu or list is
    // closed before the next shot.
    widget->hide();
  }
  return saved ? 0 : 1;
}
