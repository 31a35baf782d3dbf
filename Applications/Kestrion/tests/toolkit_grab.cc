// Renders the toolkit's controls to PNGs on Qt's offscreen platform, so that
// their look can be checked without a display:
//   kestrion_toolkit_grab OUT_FOLDER [dark]
// writes one "<control>.png" per control; QT_SCALE_FACTOR=2 renders them at
// twice the size.
#include "grab_style.h"

#include <toolkit/animation.h>
#include <toolkit/border_view.h>
#include <toolkit/text_view.h>
#include <toolkit/control_factories.h>
#include <toolkit/folder_pop_up_button.h>
#include <toolkit/font_manager.h>
#include <toolkit/pop_up_button.h>
#include <toolkit/rollover_button.h>
#include <toolkit/font_panel.h>
#include <toolkit/key_equivalent_view.h>
#include <toolkit/scope_bar.h>
#include <toolkit/small_views.h>
#include <toolkit/symbols.h>
#include <toolkit/tool_tip.h>
#include <toolkit/transition_view.h>

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFontDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Builds small sample windows from the toolkit's controls, one factory per shot, and saves a
// picture of each. The program first settles the platform, style and animation speed, since the
// factories create widgets that depend on them. It then takes the shots in list order: make the
// widget, show it, let events run for a moment, grab it, hide it. The shots share one process, so
// global state such as the font manager's target carries over to later ones. The label class here
// gives the font panel something focusable that names its font and line-height settings.
class grab_list_target_t : public QLabel, public VezFontManagerTarget {
public:
  grab_list_target_t() : QLabel(QStringLiteral("Message list")) { setFocusPolicy(Qt::StrongFocus); setAccessibleName(QStringLiteral("Messages")); }
  std::string font_defaults_identifier() const override { return "KsMessagesOutlineFont"; }
  std::string font_line_height_defaults_identifier() const override { return "KsMessagesOutlineLineHeightDelta"; }
};

// The name becomes the file name, so it has to be unique and usable as one. The factory may show
// windows or start timers itself, and what it returns is the widget to grab, which need not be the
// window it built.
struct shot_t {
  char const* name;
  std::function<QWidget*()> make; // the widget to grab, shown and owned here
};

} // namespace

int main(int argc, char** argv)
{
  // Runs before the QApplication exists, and a refusal ends the program with status 2 before any
  // widget is made. The code below reads argv[1] without a check of its own, so a true result has
  // to mean that the folder argument is there.
  if(!ks::grab::start(argc, argv, "OUT_FOLDER [dark]"))
    return 2;
  QApplication app(argc, argv);
  ks::grab::use_style(argc > 2 ? argv[2] : nullptr);
  // Creates missing parent folders too. If the folder can't be made, that shows later as a failed
  // save for each shot.
  QDir().mkpath(QString::fromLocal8Bit(argv[1]));
  // Set before any factory runs, so that a grab taken after a fixed wait does not depend on how
  // far a transition has got.
  vez::toolkit::set_animation_scale(0);
  QString const folder = QString::fromLocal8Bit(argv[1]);

  // Nothing is built here: the lambdas run one at a time in the loop at the end, when the
  // application and its style are in place.
  std::vector<shot_t> const shots = {
    {"font-panel", [] {
      auto* window = new QWidget;
      auto* target = new grab_list_target_t;
      (new QVBoxLayout(window))->addWidget(target);
      // The main loop shows only the widget a factory returns, here the panel, so the window that
      // holds the target has to be shown by hand.
      window->show();
      VezFontManager::shared().set_target(target);
      VezFontPanel* panel = VezFontManager::shared().font_panel(true);
      // The panel is sized after the target is set, so its hint is taken with that target in
      // place.
      panel->resize(panel->sizeHint());
      return panel;
    }},
    {"scope-bar", [] {
      auto* window = new QWidget;
      window->setAccessibleName(QStringLiteral("Bundles"));
      auto* column = new QVBoxLayout(window);
      auto* bar = new VezScopeBar;
      bar->setAccessibleName(QStringLiteral("Show"));
      bar->set_labels({QStringLiteral("Installed"), QStringLiteral("Updates"), QStringLiteral("Available")});
      bar->set_selected_index(1);
      auto* small = new VezScopeBar;
      small->setAccessibleName(QStringLiteral("Kind"));
      small->set_control_size(VezScopeBar::small_size);
      small->set_labels({QStringLiteral("All"), QStringLiteral("Commands"), QStringLiteral("Themes"), QStringLiteral("Filters")});
      small->set_selected_index(0);
      column->addWidget(bar);
      column->addWidget(small);
      // The width is fixed and the height comes from the hint. This has to follow the addWidget
      // calls, or the hint would not include both bars.
      window->resize(420, window->sizeHint().height());
      return window;
    }},
    {"controls", [] {
      auto* window = new QWidget;
      window->setAccessibleName(QStringLiteral("Controls"));
      auto* grid = new QGridLayout(window);
      QLabel* account = VezCreateLabel(QStringLiteral("&Account:"), std::nullopt, Qt::AlignRight);
      VezPopUpButton* accounts = VezCreatePopUpButton(false, QString(), account);
      // add_item returns what select_item needs to pick the new entry. "Home" is added afterwards
      // and left unselected, so the button shows the work account.
      accounts->select_item(accounts->add_item(QStringLiteral("Work (jane@example.org)")));
      accounts->add_item(QStringLiteral("Home"));
      grid->addWidget(account, 0, 0);
      grid->addWidget(accounts, 0, 1);
      QLabel* to = VezCreateLabel(QStringLiteral("&To:"), std::nullopt, Qt::AlignRight);
      QComboBox* recipients = VezCreateComboBox(to);
      // QComboBox ignores setEditText unless the box is editable, so this relies on the factory
      // making an editable one.
      recipients->setEditText(QStringLiteral("bob@example.org"));
      grid->addWidget(to, 1, 0);
      grid->addWidget(recipients, 1, 1);
      grid->addWidget(VezCreateCheckBox(QStringLiteral("Send &later")), 2, 1);
      VezLabel* long_label = VezCreateLabel(QStringLiteral("/home/jane/Documents/Projects/Quarterly reports/2026/summary-final.pdf"));
      // The Ignored policy stops the long path from dictating a minimum width. Without it the
      // label could force the window wider than the 460 set below, and the grab would not show how
      // the label copes with too little room.
      long_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      grid->addWidget(long_label, 3, 0, 1, 2);
      auto* row = new QHBoxLayout;
      VezPopUpButton* actions = VezCreatePopUpButton(true, QStringLiteral("Actions"));
      actions->add_item(QStringLiteral("Copy"));
      row->addWidget(actions);
      row->addWidget(VezCreateCloseButton(QStringLiteral("Remove")));
      // The rollover and pressed images as the pointer would show them.
      for(auto kind : {vez::toolkit::close_image_t::rollover, vez::toolkit::close_image_t::pressed}) {
        auto* image = new QLabel;
        // The size is in logical pixels and the ratio asks for matching detail: at
        // QT_SCALE_FACTOR=2 a 16 by 16 image is drawn from 32 by 32 pixels and stays sharp.
        image->setPixmap(vez::toolkit::close_icon(kind).pixmap(QSize(16, 16), window->devicePixelRatio()));
        row->addWidget(image);
      }
      // The stretch takes the spare width, which pushes Cancel and OK to the right edge.
      row->addStretch(1);
      row->addWidget(VezCreateButton(QStringLiteral("Cancel")));
      QPushButton* ok = VezCreateButton(QStringLiteral("OK"));
      // Makes OK the default button, so the grab shows that look beside the ordinary Cancel.
      ok->setDefault(true);
      row->addWidget(ok);
      grid->addLayout(row, 4, 0, 1, 2);
      QLabel* status = VezCreateLabel(QStringLiteral("Status bar: 3 messages, 1 unread"), VezStatusBarFont());
      grid->addWidget(status, 5, 0, 1, 2);
      // Spare width goes to the column of controls, while the labels keep their natural width.
      grid->setColumnStretch(1, 1);
      window->resize(460, window->sizeHint().height());
      return window;
    }},
    {"status-bar", [] {
      auto* window = new QWidget;
      window->setAccessibleName(QStringLiteral("Composer status bar"));
      auto* row = new QHBoxLayout(window);
      row->setContentsMargins(6, 2, 6, 2);
      row->setSpacing(2);
      auto* signature = new VezStatusBarPopUpButton(QStringLiteral("Signature: Work"), true);
      signature->setAccessibleName(QStringLiteral("Signature"));
      auto* format = new VezStatusBarPopUpButton(false);
      format->setAccessibleName(QStringLiteral("Format"));
      // The delegate's first slot stays empty, as no menu is opened in this shot. The second
      // supplies the title by appending to the string it is handed.
      format->set_menu_delegate({{}, [](VezStatusBarPopUpButton*, QString& title) { title += QStringLiteral("Markdown"); }});
      // Has to follow set_menu_delegate, because the title comes from the delegate.
      format->update_title();
      auto* actions = new VezStatusBarPopUpButton(vez::toolkit::icon_for_symbol("list.bullet.rectangle"));
      QToolButton* attach = VezCreateStatusBarImageButton(vez::toolkit::icon_for_symbol("paperclip"));
      attach->setAccessibleName(QStringLiteral("Attachments"));
      row->addWidget(actions);
      row->addWidget(VezCreateDividerImageView());
      row->addWidget(signature);
      row->addWidget(VezCreateDividerImageView());
      row->addWidget(format);
      row->addWidget(VezCreateDividerImageView());
      row->addWidget(attach);
      row->addStretch(1);
      row->addWidget(VezCreateLabel(QStringLiteral("Saved 14:02"), VezStatusBarFont()));
      window->resize(480, window->sizeHint().height());
      return window;
    }},
    {"file-cells", [] {
      auto* window = new QWidget;
      window->setAccessibleName(QStringLiteral("Attachments"));
      auto* column = new QVBoxLayout(window);
      QStringList const names = {QStringLiteral("report.pdf"), QStringLiteral("archive.tar.gz"), QStringLiteral("notes")};
      // Filled in by the loop below when it meets "archive.tar.gz". The timer at the end uses it
      // without a null check, so that name has to stay in the list.
      VezFontTableCellView* editing = nullptr;
      for(QString const& name : names) {
        auto* cell = new VezFontTableCellView(true);
        cell->image_view()->setPixmap(window->style()->standardIcon(QStyle::SP_FileIcon).pixmap(QSize(16, 16), window->devicePixelRatio()));
        cell->text_field()->setText(name);
        cell->text_field()->setAccessibleName(QStringLiteral("File name"));
        column->addWidget(cell);
        // Only this middle cell goes into editing, so one picture shows an open editor between two
        // cells at rest.
        if(name == QStringLiteral("archive.tar.gz"))
          editing = cell;
      }
      auto* host = new QLabel(QStringLiteral("imap.example.org (no icon)"));
      column->addWidget(host);
      auto* buttons = new VezButtonsView;
      auto* button_row = new QHBoxLayout(buttons);
      auto* cancel = new QPushButton(QStringLiteral("Cancel"));
      auto* save = new QPushButton(QStringLiteral("Save"));
      button_row->addWidget(cancel);
      button_row->addWidget(save);
      buttons->add_buttons({cancel, save});
      column->addWidget(VezCreateCenteredView(buttons, 20));
      window->resize(300, window->sizeHint().height());
      // Editing waits until the main loop has shown the window, since focus needs a visible,
      // active one. The 50 ms fall well inside the 150 ms that pass before the grab. With the cell
      // as the timer's context, the call is dropped if the cell is destroyed first.
      QTimer::singleShot(50, editing, [editing] { editing->window()->activateWindow(); editing->begin_editing(); });
      return window;
    }},
    {"key-equivalent", [] {
      auto* window = new QWidget;
      window->setAccessibleName(QStringLiteral("Key bindings"));
      auto* grid = new QGridLayout(window);
      struct row_t { char const* label; std::string event_string; bool record; };
      // Three states in one picture: a key that is set, an empty one, and one that is set but
      // being recorded anew.
      for(row_t const& row : {row_t{"Check mail:", "$@k", false}, row_t{"Go to mailbox:", "", false}, row_t{"Archive:", "~^a", true}}) {
        // Read once before the row's widgets are added, so the label and its view share a line. An
        // empty QGridLayout already counts one row, so the lines used are 1, 2 and 3.
        int const line = grid->rowCount();
        QLabel* label = VezCreateLabel(QString::fromUtf8(row.label), std::nullopt, Qt::AlignRight);
        auto* view = new VezKeyEquivalentView;
        view->set_event_string(row.event_string);
        vez::toolkit::set_title_element(view, label);
        grid->addWidget(label, line, 0);
        grid->addWidget(view, line, 1);
        // Recording starts by timer for the same reason as editing in the file cells: the window
        // must be shown and active before the view can take focus. The lambda captures only the
        // view, because `row` is gone by the time it runs.
        if(row.record)
          QTimer::singleShot(50, view, [view] { view->window()->activateWindow(); view->setFocus(); view->set_recording(true); });
      }
      grid->setColumnStretch(1, 1);
      window->resize(340, window->sizeHint().height());
      return window;
    }},
    {"folder-pop-up", [] {
      auto* window = new QWidget;
      window->setAccessibleName(QStringLiteral("Export"));
      auto* grid = new QGridLayout(window);
      QLabel* label = VezCreateLabel(QStringLiteral("Save &in:"), std::nullopt, Qt::AlignRight);
      auto* folders = new VezFolderPopUpButton;
      // The home folder is that of the account running the program, so this picture can differ
      // between machines.
      folders->set_default_path_list({QDir::homePath(), QDir::homePath() + QStringLiteral("/Documents"), QStringLiteral("/tmp")});
      // Builds the menu from the list just given, before the window's size hint is read.
      folders->update_menu();
      vez::toolkit::set_title_element(folders, label);
      grid->addWidget(label, 0, 0);
      grid->addWidget(folders, 0, 1);
      grid->setColumnStretch(1, 1);
      window->resize(320, window->sizeHint().height());
      return window;
    }},
    {"folder-pop-up-menu", [] {
      auto* folders = new VezFolderPopUpButton;
      folders->set_default_path_list({QDir::homePath(), QDir::homePath() + QStringLiteral("/Documents"), QStringLiteral("/tmp")});
      folders->set_selected_path(QStringLiteral("/tmp"));
      // popup() returns at once, where exec() would block until the menu closed and the grab would
      // never be reached.
      folders->item_menu()->popup(QPoint(20, 20));
      // The menu is a window of its own, so it is returned in place of its button, which is not
      // shown at all.
      return static_cast<QWidget*>(folders->item_menu());
    }},
    {"tool-tip", [] {
      auto* tip = new VezToolTip;
      // The line break makes the tip show two lines, so the picture covers more than the
      // single-line case.
      tip->set_string_value(QStringLiteral("Inbox: 1,204 messages, 37 unread\nLast checked 14:02"));
      tip->show_at_location(QPoint(40, 40));
      return static_cast<QWidget*>(tip);
    }},
    {"transition", [] {
      auto* window = new QWidget;
      window->setAccessibleName(QStringLiteral("Preferences"));
      auto* column = new QVBoxLayout(window);
      auto* bar = new VezScopeBar;
      bar->setAccessibleName(QStringLiteral("Pane"));
      bar->set_labels({QStringLiteral("General"), QStringLiteral("Accounts"), QStringLiteral("Fonts")});
      column->addWidget(bar);
      auto* pane = new VezTransitionView;
      column->addWidget(pane);
      auto* general = new QWidget;
      general->setAccessibleName(QStringLiteral("General"));
      auto* general_grid = new QGridLayout(general);
      QLabel* label = VezCreateLabel(QStringLiteral("Check for new mail:"), std::nullopt, Qt::AlignRight);
      VezPopUpButton* every = VezCreatePopUpButton(false, QString(), label);
      every->select_item(every->add_item(QStringLiteral("Every 5 minutes")));
      general_grid->addWidget(label, 0, 0);
      general_grid->addWidget(every, 0, 1);
      auto* accounts = new QWidget;
      accounts->setAccessibleName(QStringLiteral("Accounts"));
      auto* accounts_grid = new QGridLayout(accounts);
      QLabel* name = VezCreateLabel(QStringLiteral("Description:"), std::nullopt, Qt::AlignRight);
      accounts_grid->addWidget(name, 0, 0);
      QComboBox* description = VezCreateComboBox(name);
      description->setEditText(QStringLiteral("Work"));
      accounts_grid->addWidget(description, 0, 1);
      accounts_grid->addWidget(VezCreateCheckBox(QStringLiteral("Use this account")), 1, 1);
      accounts_grid->addWidget(VezCreateCheckBox(QStringLiteral("Include when checking for new mail")), 2, 1);
      // A widget that has never been shown or laid out has a default size unrelated to its
      // content. This gives the second pane its natural size before it is handed to the transition
      // view.
      accounts->resize(accounts->sizeHint());
      // Shown before the first set_subview, so that both panes are put into a view that is already
      // visible.
      window->show();
      pane->set_subview(general);
      // Comes before the connect, so this selection can't reach the slot; the line above has
      // already put the general pane in.
      bar->set_selected_index(0);
      // Index 1 gives the accounts pane. Both other indexes, 0 and 2, give the general one, as
      // "Fonts" has no pane of its own here.
      QObject::connect(bar, &VezScopeBar::value_changed, pane, [pane, general, accounts](std::uint64_t index) { pane->set_subview(index == 1 ? accounts : general); });
      // Relies on value_changed being emitted for a selection made in code. The slot then swaps
      // general for accounts, so the grab shows the state after a switch and not the first pane.
      bar->set_selected_index(1);
      return window;
    }},
    {"text-and-border", [] {
      // A signature editor: the plain-text view inside a bordered container,
      // beside an unbordered one that reaches a pixel below its container.
      auto* window = new QWidget;
      window->setAccessibleName(QStringLiteral("Signatures"));
      auto* column = new QVBoxLayout(window);
      QLabel* caption = VezCreateLabel(QStringLiteral("&Signature:"));
      column->addWidget(caption);
      auto* text = new VezTextView;
      // QLabel treats the ampersand as a shortcut marker only when it has a buddy. Without this
      // line the caption would show the character itself.
      caption->setBuddy(text);
      text->setAccessibleName(QStringLiteral("Signature"));
      text->set_font_defaults_identifier("VezPlainTextViewFont");
      text->allow_pasting_raw_html = true;
      // Set as plain text, so the anchor tag appears literally and not as a link.
      text->setPlainText(QStringLiteral("Jane Doe\nQuarterly reports, Example Ltd.\n<a href=\"https://example.org\">example.org</a>"));
      // The container's one-pixel border is the editor's frame.
      text->setFrameShape(QFrame::NoFrame);
      // The inset of 1 on each side leaves the border's pixel uncovered by the editor.
      column->addWidget(VezCreateBorderedView(text, 1, 1, 1, 1, true));
      auto* plain = new QLabel(QStringLiteral("No border, inset (0, 0, -1, 0)"));
      column->addWidget(VezCreateBorderedView(plain, 0, 0, -1, 0, false));
      window->resize(380, 200);
      return window;
    }},
  };

  // One failed save doesn't stop the remaining shots; it is remembered here and turns the exit
  // status into 1.
  bool saved = true;
  for(shot_t const& shot : shots) {
    QWidget* widget = shot.make();
    // Some factories have already shown their widget, and for those this changes nothing.
    widget->show();
    QEventLoop loop;
    // A local loop runs layout, painting and the factories' timers, then hands control back here.
    // The wait must stay longer than the 50 ms those timers use, or the editing and recording
    // states would be missing from the pictures.
    QTimer::singleShot(150, &loop, &QEventLoop::quit);
    loop.exec();
    QString const path = folder + QLatin1Char('/') + QLatin1String(shot.name) + QStringLiteral(".png");
    // save() takes the format from the ".png" suffix and returns false when the file can't be
    // written.
    if(!widget->grab().save(path)) {
      std::fprintf(stderr, "Error: Could not write %s\n", path.toLocal8Bit().constData());
      saved = false;
    }
    // Hidden before the next shot is made, so that an open menu or active window does not linger
    // into it.
    widget->hide();
  }
  return saved ? 0 : 1;
}
