/*
 * Turns a mailbox node into the icon drawn beside it, then sizes or tints that icon. image() asks
 * the node for its image name, settles on a symbol or a shipped image, and leaves the settled name
 * in the node's symbolImage so that later calls skip the search. The sized and coloured forms
 * start from image(), and coloredImage reads symbolImage after that call, so the order matters
 * there. With symbols switched off the name is loaded as a plain image, and with both settings off
 * oldImage takes over.
 */
#include "mailbox_image.h"

#include <toolkit/colors.h>
#include <toolkit/icon_theme.h>
#include <toolkit/resources.h>
#include <toolkit/symbol_tint.h>
#include <toolkit/symbols.h>

#include <foundation/user_defaults.h>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QHash>
#include <QtGui/QPixmap>

#include <algorithm>
#include <cstdio>

namespace ks::mailboxes {
namespace {

bool symbols_enabled()
{
  // Read at the first call and kept, so a change to the setting shows only after a restart.
  static bool const enabled = vez::defaults::get_bool("KsSFSymbolsEnabled", true);
  return enabled;
}

bool mailbox_images_enabled()
{
  static bool const enabled = vez::defaults::get_bool("KsMailboxImagesEnabled", true);
  return enabled;
}

bool debug_images()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugMailboxImages");
  return enabled;
}

void log(char const* format, QString const& value)
{
  // The "%1" is filled by QString and the result is handed to fprintf as an argument, so a percent
  // sign in a mailbox's name is not taken for a format.
  if(debug_images())
    std::fprintf(stderr, "Note: %s\n", QString::fromLatin1(format).arg(value).toUtf8().constData());
}

QIcon symbol_icon(QString const& symbol)
{
  return vez::toolkit::icon_for_symbol(symbol.toStdString());
}

QIcon themed(char const* name)
{
  vez::toolkit::ensure_icon_theme();
  return QIcon::fromTheme(QString::fromLatin1(name));
}

// Files read by path, for the process; misses are not kept, so a file that
// appears later is found.
QHash<QString, QImage>& loaded_files()
{
  // Entries are neither dropped nor refreshed: a file that changes on disk after its first reading
  // keeps its old picture until the process ends.
  static QHash<QString, QImage> files;
  return files;
}

std::optional<QColor> color_of(std::optional<QString> const& text)
{
  // No text means no colour, which lets coloredImage go on to its next source. The palette is
  // asked at each call, so one name can give different colours in light and dark.
  if(!text)
    return std::nullopt;
  return vez::toolkit::color_with_string(text->toStdString(), vez::toolkit::is_dark_palette());
}

QColor system_color(char const* name)
{
  // Gray steps in when the name gives no colour, so a kind that has a colour here never ends up
  // without one.
  return vez::toolkit::color_with_string(name, vez::toolkit::is_dark_palette()).value_or(QColor(Qt::gray));
}

// The colour a node's kind draws it in when it has none of its own.
std::optional<QColor> kind_color(KsMailbox const& mailbox)
{
  if(mailbox.isUniversalMailbox() || mailbox.isAccountChildOfUniversalMailbox())
    return system_color("systemBlueColor");
  // An account node is kept out of this case. Unless the test above took it, it gets no kind
  // colour and coloredImage falls through to the caller's fallback.
  if(mailbox.isIMAPMailbox() && !mailbox.isIMAPAccount())
    return system_color(mailbox.isVirtualIMAPMailbox() || mailbox.isNoSelectMailbox() ? "systemGrayColor" : "systemBlueColor");
  return std::nullopt;
}

QIcon sized(QIcon const& icon, int points)
{
  // A null icon goes back as it is, so that callers can still test for it.
  if(icon.isNull())
    return icon;
  QIcon result;
  // At 14 points this asks for drawings of up to 14 and 28 pixels, both standing for the same size
  // on screen.
  for(int scale : { 1, 2 })
    result.addPixmap(icon.pixmap(QSize(points, points), scale));
  return result;
}

// The one-colour icons a theme ships drawn ahead ("<name>-symbolic.symbolic.png"
// in each size folder), by icon name: without a vector icon engine Qt finds
// only the full-colour icon for "<name>-symbolic". Made once, at first use.
QHash<QString, QStringList> const& drawn_symbolic_icons()
{
  // The theme's name and search paths are read in this one run, so the list keeps naming the files
  // of the theme that was current then.
  static QHash<QString, QStringList> const files = [] {
    QHash<QString, QStringList> found;
    vez::toolkit::ensure_icon_theme();
    QString const suffix = QStringLiteral("-symbolic.symbolic.png");
    for(QString const& folder : QIcon::themeSearchPaths()) {
      QDirIterator it(folder + QLatin1Char('/') + QIcon::themeName(), { QLatin1Char('*') + suffix }, QDir::Files,
        QDirIterator::Subdirectories);
      while(it.hasNext()) {
        QString const path = it.next();
        // "folder-symbolic.symbolic.png" is filed under "folder". Each size folder adds another
        // path to the same entry.
        found[it.fileName().chopped(suffix.size())].push_back(path);
      }
    }
    return found;
  }();
  return files;
}

// The theme's one-colour form of a symbol when it has one, else its icon.
QIcon one_color_form(QString const& symbol)
{
  vez::toolkit::symbol_icon_t const* entry = vez::toolkit::symbol_icon(symbol.toStdString());
  if(entry && entry->freedesktop) {
    QString const name = QString::fromLatin1(entry->freedesktop);
    auto const drawn = drawn_symbolic_icons().constFind(name);
    if(drawn != drawn_symbolic_icons().constEnd()) {
      QIcon icon;
      // One icon gathers the files of all sizes, and Qt picks the fitting one when a pixmap is
      // asked for.
      for(QString const& path : *drawn)
        icon.addFile(path);
      return icon;
    }
  }
  return symbol_icon(symbol);
}

// Drawn at the point size for single and double density screens, so the
// icon stays sharp at twice the scale.
QIcon tinted(QIcon const& icon, QColor const& color, int points)
{
  QIcon result;
  for(int scale : { 1, 2 }) {
    QPixmap const drawn = icon.pixmap(QSize(points, points), scale);
    QPixmap colored = QPixmap::fromImage(vez::toolkit::image_with_color(drawn.toImage(), color));
    // Set again from the source pixmap, so the double-density drawing keeps its size in points
    // whatever the recolouring returns.
    colored.setDevicePixelRatio(drawn.devicePixelRatio());
    result.addPixmap(colored);
  }
  return result;
}

} // namespace

bool hasApplicationImage(QString const& name)
{
  return !vez::toolkit::resources::image(name.toStdString()).isNull();
}

QImage LoadImage(QString const& name)
{
  log(" Load image: %1", name);
  if(name.isEmpty())
    return {};
  if(name.startsWith(QLatin1Char('/'))) {
    auto const known = loaded_files().constFind(name);
    if(known != loaded_files().constEnd())
      return *known;
    QImage const read(name);
    if(read.isNull())
      return {};
    loaded_files().insert(name, read);
    return read;
  }
  return vez::toolkit::resources::image(name.toStdString());
}

QIcon image(KsMailbox& mailbox)
{
  log("Get mailbox image for %1", mailbox.displayName());
  // The old icons need both settings off. With symbols on, the images setting makes no difference.
  if(!mailbox_images_enabled() && !symbols_enabled()) {
    log(" Using old image code", QString());
    return oldImage(mailbox);
  }
  // The name is asked for before the kept symbol is looked at, so a node without a name gets no
  // icon even when symbolImage is set.
  std::optional<QString> const name = mailbox.retrieveImageName();
  if(!name)
    return {};
  log(" Path: %1", *name);
  if(!symbols_enabled()) {
    QImage const loaded = LoadImage(*name);
    return loaded.isNull() ? QIcon() : QIcon(QPixmap::fromImage(loaded));
  }
  // symbolImage has three states: unset means not searched yet, empty means searched with nothing
  // found, and any other text is the name to draw.
  if(mailbox.symbolImage) {
    log(" Cached image: %1", *mailbox.symbolImage);
    if(mailbox.symbolImage->isEmpty())
      return {};
    if(mailbox.symbolImage->startsWith(QStringLiteral("service.")))
      return QIcon(QPixmap::fromImage(LoadImage(*mailbox.symbolImage)));
    return symbol_icon(*mailbox.symbolImage);
  }
  // A symbol-like name is drawn as it is; a template name, or a service
  // image the application lacks, stands for the kind's symbol.
  if(!name->isEmpty() && !name->front().isUpper()) {
    if(name->startsWith(QStringLiteral("service."))) {
      QImage const service = LoadImage(*name);
      if(!service.isNull()) {
        mailbox.symbolImage = *name;
        return QIcon(QPixmap::fromImage(service));
      }
    } else {
      // A name the symbol table lacks becomes the question mark, and that is what gets kept, so
      // the table is not asked again for this node while symbolImage stands.
      QString const symbol = vez::toolkit::symbol_icon(name->toStdString()) ? *name : QStringLiteral("questionmark.square.dashed");
      QIcon const drawn = symbol_icon(symbol);
      log(" Got symbol image: %1", symbol);
      if(!drawn.isNull()) {
        mailbox.symbolImage = symbol;
        return drawn;
      }
    }
  }
  std::optional<QString> const fallback = mailbox.defaultSymbol(&hasApplicationImage);
  // A missing fallback is stored as an empty string, the "nothing found" state that the check near
  // the top answers with a null icon.
  mailbox.symbolImage = fallback.value_or(QString());
  log(" Final image: %1", *mailbox.symbolImage);
  if(!fallback)
    return {};
  if(fallback->startsWith(QStringLiteral("service.")))
    return QIcon(QPixmap::fromImage(LoadImage(*fallback)));
  return symbol_icon(*fallback);
}

QIcon smallImage(KsMailbox& mailbox)
{
  return sized(image(mailbox), 14);
}

QIcon regularImage(KsMailbox& mailbox)
{
  return sized(image(mailbox), 16);
}

QIcon coloredImage(KsMailbox& mailbox, double point_size, double, int, std::optional<QColor> const& override_color,
  std::optional<QColor> const& fallback_color)
{
  // Cleared before any return, so a null icon or an untinted one leaves the node marked as not
  // coloured.
  mailbox.isColored = false;
  QIcon const base = image(mailbox);
  if(base.isNull())
    return base;
  // Rounds to the nearest whole point and never below one: 12.5 gives 13, and 0.3 gives 1 instead
  // of an empty size.
  int const points = std::max(1, int(point_size + 0.5));
  // An empty colour name asks for the symbol's own colours.
  bool const own_colors = mailbox.colorName && mailbox.colorName->isEmpty();
  // Decided before override_color is looked at, so an override does not tint such a node. It still
  // counts as coloured.
  if(own_colors) {
    mailbox.isColored = true;
    return sized(base, points);
  }
  // Each source is tried only while there is no colour yet, so a colour text that yields nothing
  // passes on to the next one.
  std::optional<QColor> color = override_color;
  if(!color)
    color = color_of(mailbox.color);
  if(!color)
    color = kind_color(mailbox);
  if(!color)
    color = fallback_color;
  if(!color)
    return sized(base, points);
  mailbox.isColored = true;
  // A symbol is tinted in its theme's one-colour form: a full-colour icon
  // laid over with one colour loses its drawing.
  if(symbols_enabled() && mailbox.symbolImage && !mailbox.symbolImage->startsWith(QStringLiteral("service."))) {
    // An empty symbolImage cannot get here, since image() gives a null icon for it and that
    // returned early. Service images are tinted from the base icon below.
    QIcon const shape = one_color_form(*mailbox.symbolImage);
    if(!shape.isNull())
      return tinted(shape, *color, points);
  }
  return tinted(base, *color, points);
}

QIcon oldImage(KsMailbox& mailbox)
{
  if(mailbox.imagePath) {
    QImage const loaded = LoadImage(*mailbox.imagePath);
    return loaded.isNull() ? QIcon() : QIcon(QPixmap::fromImage(loaded));
  }
  // True only two levels below the root: in root > section > node the node passes, while the
  // section itself and anything deeper do not.
  KsMailboxRef const parent = mailbox.parent();
  if(mailbox.isLocalMailbox() && parent && parent->parent() && !parent->parent()->parent())
    return themed("drive-harddisk");
  if(mailbox.isAccountChildOfUniversalMailbox()) {
    // Climbs to the nearest account and borrows its icon. Only that first account is tried; if it
    // has none, the plain folder is used.
    for(KsMailboxRef node = mailbox.accountMailbox(); node; node = node->parent())
      if(node->isIMAPAccount()) {
        QIcon const account = image(*node);
        if(!account.isNull())
          return account;
        break;
      }
    return themed("folder");
  }
  if(mailbox.isIMAPAccount())
    return themed("network-server");
  if((mailbox.isIMAPMailbox() && !mailbox.isVirtualIMAPMailbox()) || mailbox.isLocalMailbox())
    return themed("folder");
  if(mailbox.isSmartMailbox() && !mailbox.isEditable())
    return themed("folder");
  if(mailbox.standardMailbox)
    return themed("folder");
  if(!mailbox.isSmartMailbox())
    return {};
  // What is left here is an editable smart mailbox that is not a standard one; `set` decides
  // between the two icons.
  return themed(mailbox.set ? "folder-saved-search" : "folder");
}

} // namespace ks::mailboxes
