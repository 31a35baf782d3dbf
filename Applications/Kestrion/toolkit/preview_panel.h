#pragma once
// The shared preview panel: one window for the whole program that previews
// a list of files, one at a time, stepped through with the arrow keys or its
// buttons. The panel shows what its controller (a data source) reports; a
// window controller takes control when it asks the panel to show, and gives
// it up when it goes. The panel itself is made by the shell's factory on
// first use (the toolkit knows no file viewers); without a factory there is
// no panel and asking for one answers null.
//
// Ownership: the panel is the program's, made once and kept; the data
// source is not owned and must give up control before it goes. Main thread
// only.
#include <QtCore/QString>

#include <functional>
#include <memory>

class QKeyEvent;
class VezPreviewPanel;

// One item of the panel: the file to show, or, while its file is still
// being written, only a title (the source reloads the panel once it is).
struct VezPreviewItem {
  QString path;
  QString title;
  // Its file could not be written: the panel says so instead of waiting.
  bool unavailable = false;
  bool operator==(VezPreviewItem const&) const = default;
};

class VezPreviewPanelDataSource {
public:
  virtual ~VezPreviewPanelDataSource() = default;
  virtual bool accepts_preview_panel_control(VezPreviewPanel&) { return true; }
  virtual void begin_preview_panel_control(VezPreviewPanel& panel) = 0;
  virtual void end_preview_panel_control(VezPreviewPanel& panel) = 0;
  virtual int number_of_preview_items(VezPreviewPanel& panel) = 0;
  virtual VezPreviewItem preview_item_at_index(VezPreviewPanel& panel, int index) = 0;
  // A key pressed or released in the panel; true when it was handled here
  // (the panel then does nothing more with it).
  virtual bool preview_panel_handle_key(VezPreviewPanel&, QKeyEvent*) { return false; }
};

class VezPreviewPanel {
public:
  virtual ~VezPreviewPanel() = default;

  using factory_t = std::function<std::unique_ptr<VezPreviewPanel>()>;
  static void set_factory(factory_t factory);
  // The panel when it was made, else null.
  static VezPreviewPanel* shared_if_exists();
  // The panel, made on first use; null without a factory.
  static VezPreviewPanel* shared();
  // Ends the panel (tests, and the shell before the application goes).
  static void destroy_shared();

  virtual bool is_visible() const = 0;
  // Whether the panel is the window that takes the keyboard.
  virtual bool is_key_window() const = 0;
  virtual void make_key_window() = 0;
  virtual void make_key_and_order_front() = 0;
  virtual void order_out() = 0;
  // Asks the controller again for its items and shows the one at `index`;
  // -1 keeps the shown index when it still names an item. Else the first
  // item shows.
  virtual void reload_data(int index = -1) = 0;
  virtual int current_preview_item_index() const = 0;
  virtual void set_current_preview_item_index(int index) = 0;

  // The controller: the old one is told it lost control, the new one that
  // it has it (a source that does not accept gets none). Null gives up.
  void update_controller(VezPreviewPanelDataSource* source);
  VezPreviewPanelDataSource* controller() const { return _controller; }
  // The source gives up control when it has it (a window that goes).
  void relinquish(VezPreviewPanelDataSource* source);

private:
  VezPreviewPanelDataSource* _controller = nullptr;
};
