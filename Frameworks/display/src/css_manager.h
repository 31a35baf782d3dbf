#pragma once
// The stylesheets of the viewer's documents. Every document carries a font
// rule for the chosen message font, followed by the CSS files of its kind:
// the shipped one, then the user's file of the same name in the "Resources"
// folder of the support folder. A document may also carry the CSS of the
// display theme the user picked among the installed theme bundles. Each comes
// with the files' dark-mode rules or with those rules removed.
//
//   kind         file
//   headers      "headers.css"
//   body         "main.css"
//   details      "details.css", after the system colours (system_colors.h)
//   raw          "raw_html.css"
//   attachments  "attachments.css"
//
// Sheets are built at their first request and cached per (kind, font setting
// name) in both forms; the files are read again only when the font of a key
// or the appearance changes. The font setting name is the user default that
// holds the font: "KsMessageViewFont" (proportional) or
// "KsMessageViewFixedFont" (fixed width, whose rule styles "code").
//
// The web view is Chromium-based: the system font is the one family
// "system-ui". Main thread only; nothing here is guarded.
#include <display/html_type.h>

#include <map>
#include <string>
#include <utility>

namespace css {

inline constexpr char system_font_family[] = "system-ui";
inline constexpr char fixed_font_setting[] = "KsMessageViewFixedFont";
inline constexpr char proportional_font_setting[] = "KsMessageViewFont";
// Posted on the local notification centre when the appearance changed; the
// views then load their stylesheets again.
inline constexpr char colors_did_change_notification[] = "VezCSSColorsDidChangeNotification";
// The theme used while the user picked none.
inline constexpr char default_display_theme[] = "56EEDF63-DE4C-402F-AE1B-7816F7EC1781";

class manager_t {
public:
  // The cached sheet of that kind and font; the reference stays valid until
  // the entry is built again (a new font for the key, an appearance change).
  // A kind outside the five is a programming error and aborts.
  std::string const& get_stylesheet(html::type_t kind, std::string const& font_setting_name,
    std::string const& font_name, float font_size, bool keep_dark);

  // The CSS of the display theme ("KsDisplayTheme") with a comment line naming
  // it, or the missing-value marker when there is no such theme. Read anew at
  // every call.
  std::string get_theme_stylesheet(bool keep_dark) const;

  // "body { font-family: ...; font-size: ...pt; }" for a font size in pixels.
  std::string get_body_font_string(std::string const& font_name, float font_size) const;

  // The interface calls this whenever it draws, with its appearance's name
  // ("unknown" when it has none). A new name empties the caches, builds the
  // system colours of that appearance and posts the notification above.
  void set_appearance_name(std::string const& name);
  std::string const& appearance_name() const { return _appearance_name; }

  // The ":root" block of system colours of the current appearance.
  std::string const& system_colors();

private:
  using key_t = std::pair<html::type_t, std::string>;

  std::string build_font_rule(html::type_t kind, std::string const& font_setting_name,
    std::string const& font_name, float font_size);

  std::map<key_t, std::pair<std::string, float>> _font_settings;
  std::map<key_t, std::string> _sheets_with_dark;
  std::map<key_t, std::string> _sheets_without_dark;
  std::string _appearance_name;
  std::string _system_colors;
};

// The one manager of the process, made at the first call and never freed.
manager_t& get_manager();

// The family name to write into CSS: an empty name and the system font's
// name become `system_font_family`; any other name is kept.
std::string convert_font_name(std::string const& font_name);

// The CSS without its dark-mode blocks: every "@media (prefers-color-scheme:
// dark) { ... }" that starts a line is removed up to its matching closing
// brace; the rules after it stay. A block that is never closed stays too.
std::string strip_dark_mode(std::string const& css);

// Whether a screen reader is on; the details document then keeps its focus
// outlines. None runs without an interface: false until one installs a query.
bool voice_over_enabled();
void set_voice_over_query(bool (*query)());

} // namespace css
