#pragma once
// A borderless image button that shows another image while the pointer is
// over it, while it is pressed and while its window is inactive; the close
// buttons of the toolkit are rollover buttons (control_factories.h).
//
// Six image slots; what shows is chosen by choose_rollover_images() from the
// pointer and the window's state. Entering and leaving are signalled once
// each (hiding the button under the pointer counts as leaving).
//
// A click in a background window that should not bring the window forward
// is asked for with set_disable_window_ordering_for_first_mouse(); on this
// desktop the window manager decides, so the flag is kept for callers and
// otherwise has no effect.
//
// Main thread only.
#include <QtGui/QIcon>
#include <QtWidgets/QAbstractButton>

#include <array>
#include <utility>

class VezRolloverButton : public QAbstractButton {
  Q_OBJECT
public:
  enum slot_t { regular, pressed, rollover, inactive_regular, inactive_pressed, inactive_rollover, slot_count };
  using images_t = std::array<QIcon, slot_count>;

  explicit VezRolloverButton(QWidget* parent = nullptr);

  QIcon image(slot_t slot) const { return _images[slot]; }
  void set_image(slot_t slot, QIcon const& image);

  bool active() const { return _active; }
  void set_active(bool active);
  bool mouse_inside() const { return _mouse_inside; }
  void set_mouse_inside(bool inside);

  bool disable_window_ordering_for_first_mouse() const { return _disable_window_ordering; }
  void set_disable_window_ordering_for_first_mouse(bool disable) { _disable_window_ordering = disable; }

  // What shows now: the image, and the one shown while pressed.
  QIcon shown_image() const { return _shown.first; }
  QIcon shown_alternate_image() const { return _shown.second; }

  void setVisible(bool visible) override;
  QSize sizeHint() const override;

Q_SIGNALS:
  void mouse_did_enter();
  void mouse_did_leave();

protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

private:
  void update_images();
  void update_active();
  bool pointer_inside() const;

  images_t _images;
  std::pair<QIcon, QIcon> _shown;
  bool _active = false;
  bool _mouse_inside = false;
  bool _disable_window_ordering = false;
};

// The image and the pressed image for a pointer inside or outside and a
// window active or not; an empty slot falls back as the table says:
//   inside,  active:   rollover else regular / pressed
//   inside,  inactive: inactive rollover else rollover else regular / pressed
//   outside, active:   regular / pressed
//   outside, inactive: inactive regular else regular / inactive pressed else
//                      the image chosen in this row
std::pair<QIcon, QIcon> choose_rollover_images(VezRolloverButton::images_t const& images, bool inside, bool active);
