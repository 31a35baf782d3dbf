// How a mailbox node presents itself: the texts it is shown, searched and
// described by, the name of its image (a symbol, an application template
// image or a file), its colour, and the notices that tell views to redraw
// when the user changes colour or symbol. Drawing the image is the views'
// part; the model decides which one.
#include "mailbox.h"

#include "core_facade.h"
#include "mailbox_notifications.h"

#include <controller/controller.h>

#include <foundation/distortion.h>
#include <foundation/user_defaults.h>

#include <map>

namespace {

// Posts with no parent and recurse false, so the notice concerns this node alone. Observers run
// before it returns: a setter's "will" notice is thus seen with the old values still in place, and
// its "did" notices with the new ones.
void post_name_change(char const* name, KsMailboxRef const& mailbox)
{
  KsMailboxNotifications::post({ name, mailbox, nullptr, false });
}

// "ALL_JUNK_DELETED" → "All_Junk_Deleted", "inbox" → "Inbox".
QString capitalised(QString const& text)
{
  // The loop edits this copy, so the caller's text stays as it was. Anything that is not a letter
  // passes through unchanged and starts a new word, digits included: "mp3player" becomes
  // "Mp3Player".
  QString result = text;
  bool start = true;
  for(QChar& c : result) {
    if(c.isLetter()) {
      c = start ? c.toUpper() : c.toLower();
      start = false;
    }
    else {
      start = true;
    }
  }
  return result;
}

bool account_images_enabled()
{
  // Read once, at the first call, and kept for the life of the process; a later change of the
  // default shows only after a restart.
  static bool const enabled = vez::defaults::get_bool("KsAccountImagesEnabled", true);
  return enabled;
}

bool symbols_enabled()
{
  static bool const enabled = vez::defaults::get_bool("KsSFSymbolsEnabled", true);
  return enabled;
}

// Maps the template names built by defaultImagePath to symbol names. Keys must match that method's
// output exactly, case included; a template without an entry, such as "AccountGenericTemplate",
// has no default symbol.
std::map<QString, QString> const& symbol_table()
{
  static std::map<QString, QString> const table = {
    { "MailboxAllMessagesTemplate", "envelope" },
    { "MailboxArchiveTemplate", "archivebox" },
    { "MailboxAllJunkDeletedTemplate", "envelope" },
    { "MailboxDraftsTemplate", "doc" },
    { "MailboxFlaggedTemplate", "flag" },
    { "MailboxFolderTemplate", "folder" },
    { "MailboxGenericTemplate", "network" },
    { "MailboxInboxTemplate", "tray" },
    { "MailboxJunkTemplate", "xmark.bin" },
    { "MailboxMailingListsTemplate", "list.bullet.rectangle" },
    { "MailboxLastWeekTemplate", "calendar" },
    { "MailboxOutboundTemplate", "tray.and.arrow.up" },
    { "MailboxPersonalInboxTemplate", "folder.badge.person.crop" },
    { "MailboxSentTemplate", "paperplane" },
    { "MailboxSmartFolderTemplate", "gearshape" },
    { "MailboxTaggedTemplate", "tag" },
    { "MailboxTodayTemplate", "calendar.badge.exclamationmark" },
    { "MailboxTrashTemplate", "trash" },
    { "MailboxUnreadTemplate", "envelope.badge" },
    { "MailboxVIPTemplate", "star" },
    { "MailboxWhiteFolderTemplate", "folder" },
    { "MailboxYearsTemplate", "calendar" },
    { "MailboxYesterdayTemplate", "calendar" },
  };
  return table;
}

// System colours a colour name may give by name, as "#rrggbb".
std::map<QString, QString> const& system_colours()
{
  // Values carry no alpha digits, because colorWithString appends "ff" to what it finds here.
  static std::map<QString, QString> const table = {
    { "systemRedColor", "#ff3b30" }, { "systemOrangeColor", "#ff9500" }, { "systemYellowColor", "#ffcc00" },
    { "systemGreenColor", "#34c759" }, { "systemBlueColor", "#007aff" }, { "systemPurpleColor", "#af52de" },
    { "systemGrayColor", "#8e8e93" }, { "systemPinkColor", "#ff2d55" }, { "systemTealColor", "#5ac8fa" },
    { "systemIndigoColor", "#5856d6" }, { "systemBrownColor", "#a2845e" },
  };
  return table;
}

} // namespace

// --- texts ----------------------------------------------------------------------------

QString KsMailbox::displayName() const
{
  // Distorts only nodes whose UUID has the 36 characters of the usual text form, or contains a
  // colon as partition UUIDs do. Nodes with other identifiers, and inboxes, keep their real names.
  if(distortion_singleton.enabled() && !isInbox() && (_uuid.size() == 36 || _uuid.contains(':')))
    return QString::fromStdString(distortion_singleton.distort(name().toStdString()));
  return name();
}

QString KsMailbox::fullName() const
{
  // The path leaves out the top two levels, which return an empty text themselves. With root,
  // section, "Work" and "Bills" nested in that order, "Work" gives "Work" and "Bills" gives "Work
  // ▸ Bills".
  KsMailboxRef const up = parent();
  KsMailboxRef const grand = up ? up->parent() : nullptr;
  if(!grand)
    return QString();
  if(!grand->parent())
    return name();
  return up->fullName() + QStringLiteral(" ▸ ") + displayName();
}

QString KsMailbox::canonicalName() const
{
  // Decomposed form: "é" becomes "e" plus a combining accent. Text compared with this must be
  // brought to the same form first.
  return name().normalized(QString::NormalizationForm_D);
}

QString KsMailbox::searchName() const
{
  KsMailboxRef const up = parent();
  if(!up || isRootSmartMailbox() || isRootSourceMailbox())
    return QString();
  // Empty when the parent is a root node, so the path starts here without a leading separator. It
  // is built from canonicalName and so is not affected by distortion.
  QString const above = up->searchName();
  return above.isEmpty() ? canonicalName() : above + QStringLiteral(" ▸ ") + canonicalName();
}

QString KsMailbox::typeString() const
{
  // The first match wins, so order matters: the virtual test must precede the plain IMAP one, or a
  // node passing both would lose its "(virtual)" label.
  if(isIMAPAccount())
    return QStringLiteral("IMAP Account");
  if(isVirtualIMAPMailbox() || isNoSelectMailbox())
    return QStringLiteral("IMAP Mailbox (virtual)");
  if(isIMAPMailbox())
    return QStringLiteral("IMAP Mailbox");
  if(isAllMessagesOrAllJunkDeleted())
    return QStringLiteral("Special Mailbox");
  if(standardMailbox)
    return QStringLiteral("Unified Mailbox");
  if(isAccountChildOfUniversalMailbox())
    return QStringLiteral("IMAP Mailbox");
  if(isSmartMailbox())
    return QStringLiteral("Smart Mailbox");
  if(isPartitioningMailbox)
    return QStringLiteral("Dynamic Submailbox");
  if(isLocalMailbox())
    return QStringLiteral("Local Mailbox (deprecated)");
  return QStringLiteral("unknown type");
}

// --- image names -------------------------------------------------------------------------------

std::optional<QString> KsMailbox::defaultImagePath() const
{
  if(isIMAPAccount() || isAccountChildOfUniversalMailbox()) {
    if(!account_images_enabled())
      return QStringLiteral("AccountGenericTemplate");
    QString url = _uuid;
    if(isAccountChildOfUniversalMailbox() && _uuid.contains(':'))
      url = QStringLiteral("imap://") + _uuid.mid(_uuid.indexOf(':') + 1);
    ks::controller_t* const core = KsController::controller();
    QString const host = core ? QString::fromStdString(core->hostname_for_source(url.toStdString())) : QStringLiteral("unknown");
    QStringList const parts = host.split('.');
    // Without a core the host is "unknown", a single part, and ends here, as an empty host does.
    if(parts.size() < 2)
      return QStringLiteral("AccountGenericTemplate");
    QString const second = parts[parts.size() - 2];
    QString const last = parts.last();
    // From "imap.example.com" this makes "service.example.com", or "AccountExampleComTemplate"
    // when symbols are off. defaultSymbol recognises the first form by its "service." prefix.
    if(symbols_enabled())
      return QStringLiteral("service.%1.%2").arg(second.toLower(), last.toLower());
    return QStringLiteral("Account%1%2Template").arg(capitalised(second), capitalised(last)).remove('/');
  }
  if(isVirtualIMAPMailbox())
    return QStringLiteral("MailboxWhiteFolderTemplate");
  if(isIMAPMailbox() || isLocalMailbox()) {
    std::optional<QString> const type = mailboxType();
    return type && !type->isEmpty() ? QStringLiteral("Mailbox%1Template").arg(capitalised(*type))
                                    : QStringLiteral("MailboxFolderTemplate");
  }
  // Underscores go last because capitalised needs them as word breaks: "ALL_JUNK_DELETED" ends as
  // "AllJunkDeleted", a key of symbol_table, whereas removing them first would give
  // "Alljunkdeleted".
  if(standardMailbox)
    return QStringLiteral("Mailbox%1Template").arg(capitalised(_uuid).remove('_'));
  if(isSmartMailbox()) {
    if(!isEditable() || !set)
      return QStringLiteral("MailboxFolderTemplate");
    static QStringList const known = { "Flagged", "Last Week", "Mailing Lists", "Outbound", "Personal Inbox", "Tagged",
      "Today", "Unread", "VIP", "Years", "Yesterday" };
    // Names match exactly, case included, and skip capitalised, which would turn "VIP" into "Vip"
    // and miss its symbol.
    if(known.contains(name()))
      return QStringLiteral("Mailbox%1Template").arg(QString(name()).remove(' '));
    return QStringLiteral("MailboxSmartFolderTemplate");
  }
  return std::nullopt;
}

std::optional<QString> KsMailbox::defaultSymbol(std::function<bool(QString const&)> const& hasApplicationImage) const
{
  std::optional<QString> const image = defaultImagePath();
  if(!image)
    return std::nullopt;
  // A service image is used only if the caller's test confirms it; with an empty function or a
  // negative answer the symbol is "network".
  if(image->startsWith(QStringLiteral("service.")))
    return hasApplicationImage && hasApplicationImage(*image) ? *image : QStringLiteral("network");
  auto const found = symbol_table().find(*image);
  if(found == symbol_table().end())
    return std::nullopt;
  return found->second;
}

std::optional<QString> KsMailbox::retrieveImageName() const
{
  // An explicit symbol wins over an image path, and both over the default. Empty strings count as
  // unset.
  if(symbol && !symbol->isEmpty())
    return symbol;
  if(imagePath && !imagePath->isEmpty())
    return imagePath;
  return defaultImagePath();
}

// --- colour and symbol -------------------------------------------------------------------------

std::optional<QString> KsMailbox::colorWithString(QString const& text)
{
  // Successful results have the form "#rrggbbaa" in lower case: "#FF9500" gives "#ff9500ff", while
  // eight digits keep their own alpha.
  if(text.startsWith('#')) {
    QString const digits = text.mid(1);
    if((digits.size() != 6 && digits.size() != 8))
      return std::nullopt;
    bool ok = false;
    // The number is discarded; the call serves only to check the digits, eight of which still fit
    // 32 bits.
    digits.toUInt(&ok, 16);
    if(!ok)
      return std::nullopt;
    return "#" + digits.toLower() + (digits.size() == 6 ? QStringLiteral("ff") : QString());
  }
  auto const found = system_colours().find(text);
  if(found == system_colours().end())
    return std::nullopt;
  return found->second + QStringLiteral("ff");
}

void KsMailbox::updateColorFromColorName()
{
  // An unknown name clears the colour but stays in colorName. No notice is posted here;
  // setColorName puts them around the call.
  color = colorName && !colorName->isEmpty() ? colorWithString(*colorName) : std::nullopt;
  dropImages();
}

void KsMailbox::setColorName(std::optional<QString> const& name)
{
  // Needs a node already owned by a shared_ptr, and keeps it alive should an observer drop its
  // reference. Notices go out even when the name is unchanged.
  KsMailboxRef const self = shared_from_this();
  post_name_change(KsMailboxNotifications::willUpdateMailboxStyle, self);
  colorName = name;
  updateColorFromColorName();
  post_name_change(KsMailboxNotifications::didUpdateMailbox, self);
  post_name_change(KsMailboxNotifications::didUpdateMailboxStyle, self);
  post_name_change(KsMailboxNotifications::didChangeMailbox, self);
}

void KsMailbox::setColor(std::optional<QString> const& value)
{
  KsMailboxRef const self = shared_from_this();
  post_name_change(KsMailboxNotifications::willUpdateMailboxStyle, self);
  // Cleared so that an old name cannot contradict the new colour. The value may itself be a system
  // colour name, but only its hex form is kept; text that cannot be read leaves no colour.
  colorName.reset();
  color = value ? colorWithString(*value) : std::nullopt;
  dropImages();
  post_name_change(KsMailboxNotifications::didUpdateMailbox, self);
  if(useColorInMessageList)
    post_name_change(KsMailboxNotifications::didUpdateMailboxStyle, self);
  post_name_change(KsMailboxNotifications::didChangeMailbox, self);
}

void KsMailbox::setUseColorInMessageList(bool use)
{
  KsMailboxRef const self = shared_from_this();
  post_name_change(KsMailboxNotifications::willUpdateMailboxStyle, self);
  // Neither colour nor image changes here, so images are kept and didUpdateMailbox is not posted.
  useColorInMessageList = use;
  post_name_change(KsMailboxNotifications::didUpdateMailboxStyle, self);
  post_name_change(KsMailboxNotifications::didChangeMailbox, self);
}

void KsMailbox::setSymbol(std::optional<QString> const& name)
{
  KsMailboxRef const self = shared_from_this();
  post_name_change(KsMailboxNotifications::willUpdateMailboxStyle, self);
  symbol = name;
  // Must come before the "did" notices: their observers run at once and may ask for the image
  // again. A null or empty symbol makes retrieveImageName fall back to the image path or default.
  dropImages();
  post_name_change(KsMailboxNotifications::didUpdateMailbox, self);
  post_name_change(KsMailboxNotifications::didUpdateMailboxStyle, self);
  post_name_change(KsMailboxNotifications::didChangeMailbox, self);
}
