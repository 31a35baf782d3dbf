/*
 * Turns symbol names into icons through one fixed table whose rows give a theme icon name, a
 * bundled image name or both. icon_for_symbol() finds the row with symbol_icon(), tries the icon
 * theme first and falls back to the bundled image, coloured by image_with_color(). symbol_names()
 * lists the same rows in table order, so a caller that needs them sorted sorts its copy.
 */
#include "symbols.h"

#include "icon_theme.h"
#include "resources.h"
#include "symbol_tint.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtGui/QPixmap>

#include <array>
#include <string_view>

namespace vez::toolkit {
namespace {

// The row count is part of the type: a row beyond it does not compile, and a missing one leaves a
// blank entry at the end for the loops below to read. Change both together.
constexpr std::array<symbol_icon_t, 38> symbol_icons{{
  {"tray", "mail-folder-inbox", "tray"},
  {"tray.full", "mail-folder-inbox", "tray"},
  {"tray.and.arrow.down", "mail-send-receive", nullptr},
  {"tray.and.arrow.up", "mail-folder-outbox", nullptr},
  {"paperplane", "mail-send", nullptr},
  {"doc", "text-x-generic", nullptr},
  {"doc.text", "text-x-generic", nullptr},
  {"trash", "user-trash", nullptr},
  {"xmark.bin", "mail-mark-junk", nullptr},
  {"archivebox", "folder", nullptr},
  {"folder", "folder", nullptr},
  {"envelope", "mail-unread", nullptr},
  {"envelope.open", "mail-read", nullptr},
  {"flag.fill", "mail-mark-important", nullptr},
  {"exclamationmark.triangle", "dialog-warning", nullptr},
  {"magnifyingglass", "edit-find", nullptr},
  {"gearshape", "preferences-system", nullptr},
  {"arrowshape.turn.up.left", "mail-reply-sender", nullptr},
  {"arrowshape.turn.up.left.2", "mail-reply-all", nullptr},
  {"arrowshape.turn.up.right", "mail-forward", nullptr},
  {"paperclip", "mail-attachment", nullptr},
  {"person.crop.circle", "avatar-default", nullptr},
  {"square.and.pencil", "mail-message-new", nullptr},
  {"printer", "document-print", nullptr},
  {"sidebar.left", "sidebar-show", nullptr},
  {"line.3.horizontal.decrease.circle", "view-filter", nullptr},
  {"line.3.horizontal.decrease.circle.fill", "view-filter", nullptr},
  {"envelope.badge", "mail-mark-unread", nullptr},
  {"flag", "mail-mark-important", nullptr},
  {"calendar", "x-office-calendar", nullptr},
  {"calendar.badge.exclamationmark", "appointment-soon", nullptr},
  {"list.bullet.rectangle", "format-justify-left", nullptr},
  {"folder.badge.person.crop", "user-home", nullptr},
  {"star", "starred", nullptr},
  {"network", "network-server", nullptr},
  {"questionmark.square.dashed", "image-missing", nullptr},
  {"tag", nullptr, "tag"},
  {"circle.hexagongrid.fill", nullptr, "hexagongrid"},
}};

} // namespace

// Matches the whole name, case included, and returns null for an unlisted one. The pointer leads
// into the constant table, so it stays valid and nobody frees it.
symbol_icon_t const* symbol_icon(std::string const& symbol)
{
  for(symbol_icon_t const& entry : symbol_icons)
    if(symbol == entry.symbol)
      return &entry;
  return nullptr;
}

std::vector<std::string> symbol_names()
{
  std::vector<std::string> names;
  for(symbol_icon_t const& entry : symbol_icons)
    names.emplace_back(entry.symbol);
  return names;
}

QIcon icon_for_symbol(std::string const& symbol)
{
  symbol_icon_t const* entry = symbol_icon(symbol);
  if(!entry)
    return {};
  // Comes before the hasThemeIcon() calls, whose answers depend on the current icon theme.
  ensure_icon_theme();
  if(entry->freedesktop) {
    // Themes that draw only the one-colour form of an icon name it so.
    QString const name = QString::fromLatin1(entry->freedesktop);
    // The plain name wins when the theme has both: "star" tries "starred", then
    // "starred-symbolic".
    for(QString const& themed : { name, name + QStringLiteral("-symbolic") })
      if(QIcon::hasThemeIcon(themed))
        return QIcon::fromTheme(themed);
  }
  // Reached by "tag", which has no theme name, and by "tray" when the theme has neither form of
  // its icon. A row without a bundled name, such as "doc", ends with a null icon instead.
  if(entry->bundled) {
    QImage const image = resources::image(entry->bundled);
    if(!image.isNull()) {
      // The shipped images are black glyphs: drawn in the palette's text
      // colours they read on a dark list as on a light one.
      QPalette const palette = QGuiApplication::palette();
      // The colours are painted into the pixmaps here, so an icon made before a palette change
      // keeps the old ones until it is requested again.
      QIcon icon;
      icon.addPixmap(QPixmap::fromImage(image_with_color(image, palette.color(QPalette::Text))), QIcon::Normal);
      icon.addPixmap(QPixmap::fromImage(image_with_color(image, palette.color(QPalette::HighlightedText))), QIcon::Selected);
      return icon;
    }
  }
  return {};
}

} // namespace vez::toolkit
