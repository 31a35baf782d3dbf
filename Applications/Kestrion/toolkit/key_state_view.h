#pragma once
// A view that knows whether the application is active, whether its window is
// the main and the key window, and whether it has keyboard focus itself, as
// a bit set; subclasses redraw or restyle themselves in set_key_state().
// On this desktop the main window and the key window are both the active
// window. Main thread.
#include <QtWidgets/QWidget>

#include <cstdint>

class VezView : public QWidget {
public:
  static constexpr std::uint64_t application_active = 1;
  static constexpr std::uint64_t window_main = 2;
  static constexpr std::uint64_t window_key = 4;
  static constexpr std::uint64_t first_responder = 8;

  explicit VezView(QWidget* parent = nullptr);

  std::uint64_t key_state() const { return _key_state; }
  // Computes the bit set and calls set_key_state() when it changed.
  void update_key_state();

protected:
  // The base only stores it.
  virtual void set_key_state(std::uint64_t state) { _key_state = state; }
  bool event(QEvent* event) override;

private:
  std::uint64_t _key_state = 0;
};
