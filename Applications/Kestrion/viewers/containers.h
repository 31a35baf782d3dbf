#pragma once
// The layout vocabulary's containers and small viewers: the split (panes
// with remembered dividers), the tabs, the box (a row or column with
// separators), the border (one child in a rounded frame), the filler (empty)
// and the label (a fixed text).
//
// The split is a QSplitter that saves its state in the user defaults under
// "KsSplitView Subview Frames " plus the autosave name the build gives it;
// until it has saved state its panes take their `defaultSize`s the first
// time it is shown. Only the pane sizes are read back, and only from a
// state that reads whole and was saved by a split of the same direction
// and number of panes; the direction and the divider's width are the
// layout's. A stored state that is none is reported with a "Warning: ",
// one of another number of panes with a "Note: ", and the defaults are used.
// The tab container is a QTabWidget whose panes are inset
// by 20 points. Main thread only.
#include "mailbox_selection.h"
#include "viewer_controller.h"

#include <QtCore/QObject>

#include <map>
#include <optional>
#include <string>
#include <vector>

class KsViewerRegistry;
class QMenu;
class QSplitter;
class QTabWidget;

// Adds the six types (and nothing else) to a registry.
void KsRegisterContainerViewers(KsViewerRegistry& registry);

class KsSplitViewController final : public KsViewController {
public:
  explicit KsSplitViewController(plist::dictionary_t settings);

  void load_view() override;
  std::string default_identifier() const override;
  bool takes_autosave_name() const override { return true; }
  void set_autosave_name(std::string const& name) override { _autosave_name = name; }
  std::string const& autosave_name() const { return _autosave_name; }
  std::vector<double> const& default_sizes() const { return _default_sizes; }

  std::optional<bool> child_collapsed(KsViewController const* child) const override;
  void set_child_collapsed(KsViewController* child, bool collapsed) override;

  QSplitter* splitter() const;
  // The user-defaults key of the saved dividers.
  std::string defaults_key() const;
  // First placement: saved state when there is some, else the default sizes.
  // The view calls it when first shown; tests may call it.
  void place_dividers();
  void save_dividers() const;
  // The sizes the default sizes give a split of `length` points.
  static std::vector<int> default_placement(std::vector<double> const& default_sizes, int length, int handle);

private:
  int index_of(KsViewController const* child) const;
  std::string _autosave_name;
  std::vector<double> _default_sizes;
  std::map<int, int> _sizes_before_collapse;
  bool _placed = false;
};

class KsTabViewController final : public KsViewController {
public:
  explicit KsTabViewController(plist::dictionary_t settings);

  void load_view() override;
  std::string default_identifier() const override { return {}; }
  QTabWidget* tab_widget() const;

  std::string selected_identifier() const;
  void set_selected_identifier(std::string const& identifier);
  std::vector<std::string> const& tab_identifiers() const { return _identifiers; }
  // Appends one item per tab; the first nine get Ctrl+1 to Ctrl+9.
  void update_show_tab_menu(QMenu* menu);

  // Follows the mailbox selection of its window (mailbox_selection.h): one
  // selected mailbox becomes the represented one, several or none clear it.
  void update_observers(KsViewerTable const& table) override;
  void cleanup() override;
  // Shows the tabs only with a mailbox, gives it to every pane, titles the
  // window with its name ("No mailbox selected" without one) and has the
  // toolbar validate.
  void set_represented_object(std::optional<KsSelectedMailbox> mailbox);
  std::optional<KsSelectedMailbox> const& represented_object() const { return _mailbox; }

  // Saves the mailbox's UUID ("mailbox") and the selected tab
  // ("paneIdentifier"); a mailbox that no longer exists is not restored.
  plist::dictionary_t current_state_for_history(bool for_history) override;
  void restore_state(plist::dictionary_t const& state, bool for_history) override;

private:
  void update_window_title();
  void did_select_tab();

  std::vector<std::string> _identifiers;
  std::vector<KsViewController*> _tab_viewers;
  std::optional<KsSelectedMailbox> _mailbox;
  KsSubscription _selection;
};

class KsBoxViewController final : public KsViewController {
public:
  explicit KsBoxViewController(plist::dictionary_t settings);

  void load_view() override;
  std::string default_identifier() const override;
  bool vertical() const;
  // The separators, in order, as placed between the children.
  std::vector<QWidget*> const& separators() const { return _separators; }
  // Hides each separator whose neighbour on either side is hidden.
  void update_separators();

private:
  std::vector<QWidget*> _arranged; // children and separators in order
  std::vector<QWidget*> _separators;
  QObject* _watcher = nullptr;
};

class KsBorderViewController final : public KsViewController {
public:
  using KsViewController::KsViewController;
  void load_view() override;
  std::string default_identifier() const override { return {}; }
};

class KsFillerViewController final : public KsViewController {
public:
  using KsViewController::KsViewController;
  void load_view() override;
  std::string default_identifier() const override { return {}; }
};

class KsLabelViewController final : public KsViewController {
public:
  explicit KsLabelViewController(plist::dictionary_t settings);
  void load_view() override;
  QString text() const;
};
