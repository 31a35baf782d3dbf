#pragma once
// User fonts per interface element. The font dialog never changes the font of
// selected text: it changes the font of a whole element (the message list,
// the mailbox list, the message view, the plain-text editors...). Each such
// element is a font target and names the user-defaults key that holds its
// font; the dialog shows the font of the focused target, a change in it is
// written to that key, and the target redraws by observing the key
// (VezFontTargetWatcher).
//
// Fonts are stored as the text of QFont::toString(). A value that does not
// read as a font (another type, an archive of another platform, text that is
// no font) gives the target's default font, never an empty one.
//
// Main thread only.
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QFont>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QWidget;
class VezCommandTarget;
class VezFontPanel;
class VezUserDefaults;

// An element whose font the user chooses; implemented by views.
class VezFontManagerTarget {
public:
  virtual ~VezFontManagerTarget() = default;
  // The user-defaults key of the element's font ("KsMessagesOutlineFont").
  virtual std::string font_defaults_identifier() const = 0;
  // The key of its line-height delta; empty when it has no such setting.
  virtual std::string font_line_height_defaults_identifier() const { return {}; }
  // Its font when nothing is stored; nothing means the system font.
  virtual std::optional<QFont> default_font() const { return std::nullopt; }
};

// Whether two fonts are the same font (family, size, style and the rest, as
// the stored text says it).
bool VezEqualFonts(QFont const& a, QFont const& b);

class VezFontManager final : public QObject {
  Q_OBJECT
public:
  // The process's one font manager; made on first use, when it starts
  // following keyboard focus.
  static VezFontManager& shared();

  // The stored font of the target, else its default font.
  static QFont font_for_target(VezFontManagerTarget const& target);
  // The target's default font, else the system font at its default size.
  static QFont default_font_for_target(VezFontManagerTarget const& target);
  // A font from its stored text; nothing when the text is no font.
  static std::optional<QFont> font_from_string(std::string const& text);
  // The line-height delta stored under a key (whole points, 0 when unset).
  static int line_height_delta(std::string const& key);

  bool has_target() const { return _target_widget != nullptr; }
  VezFontManagerTarget* target() const { return _target_widget ? _target : nullptr; }
  // Makes the nearest view from `view` up through its parents that is a font
  // target the target; a view without one keeps the previous target.
  void set_target(QWidget* view);

  // The font dialog with its accessory, made when `create` is set.
  VezFontPanel* font_panel(bool create);
  // Shows the dialog (the "Show Fonts" command).
  void order_front_font_panel();
  // Brings the dialog and its accessory in line with the target.
  void update();
  // A font chosen in the dialog: stored under the target's key.
  void change_font(QFont const& font);
  // Forgets the target's stored font.
  void reset_font();
  // Whether the target shows its default font (false before the dialog exists).
  bool default_font_selected() const;

  // The dialog's commands, "orderFrontFontPanel:" and "resetFont:", for a
  // window's command target; the manager follows focus from then on.
  static void register_commands(VezCommandTarget& target);

Q_SIGNALS:
  void target_changed();

private:
  VezFontManager();
  ~VezFontManager() override;

  VezFontManagerTarget* _target = nullptr;
  QPointer<QWidget> _target_widget;
  std::string _font_defaults_identifier;
  QPointer<VezFontPanel> _panel;
  // Set while update() puts the target's font into the dialog, so that the
  // dialog's report of it is not taken for the user's choice.
  bool _updating = false;
};

// Follows a target's font and line-height keys and calls `changed` after
// each change of either, on the main thread.
class VezFontTargetWatcher final : public QObject {
  Q_OBJECT
public:
  VezFontTargetWatcher(VezFontManagerTarget const& target, QObject* parent, std::function<void()> changed);
  ~VezFontTargetWatcher() override;

private:
  VezUserDefaults* _defaults;
};

// The family and pixel size of a font, as the viewer's stylesheets take them.
std::pair<std::string, float> font_family_and_pixel_size(QFont const& font);

// The message view's fonts are font targets like any other element:
// "KsMessageViewFont" (default: the system font) and "KsMessageViewFixedFont"
// (default: the system's fixed-width font).
QFont message_view_font(std::string const& key);
