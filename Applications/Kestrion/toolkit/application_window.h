#pragma once
// The window class of the application's own windows: the window controller
// sees key equivalents (keys with Ctrl, Alt or Meta) before the focused
// widget and the menu shortcuts do, and keys nobody in the window took go to
// the application's key bindings.
//
// The key handlers are given event strings (key_mapping.h); they answer true
// when they consumed the key. Main thread.
#include <QtWidgets/QMainWindow>

#include <functional>
#include <string>

class QKeyEvent;

class VezDeleteKeyWindow : public QMainWindow {
public:
  using key_handler_t = std::function<bool(std::string const& event_string)>;

  explicit VezDeleteKeyWindow(QWidget* parent = nullptr);

  // The window controller's offer of key equivalents to its viewers.
  void set_key_equivalent_handler(key_handler_t handler) { _key_equivalents = std::move(handler); }
  // The application's key bindings, for keys the window does not take.
  static void set_key_bindings(key_handler_t handler);

protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  key_handler_t _key_equivalents;
};

// The application window whose controller handles a view's commands: the
// view's own window when it is one of ours, else the active one of ours;
// null when there is none.
VezDeleteKeyWindow* GetWindowForView(QWidget* view);
