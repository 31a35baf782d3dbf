// Mailbox names, image names and colours: the texts a node is shown and
// searched by, the image its kind gives, the colour its name gives, and the
// notices around a change of style.
#include "model_fixture.h"

#include <model/mailbox.h>
#include <model/mailbox_notifications.h>

#include <foundation/distortion.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

// Gives each test a small tree: a nameless top holding the groups Mailboxes and Sources, with one
// account under Sources. The tests hang their own nodes under root or account, and that position
// is part of what decides a node's type, path and image.
class mailbox_names_test_t : public model_test_t {
protected:
  void SetUp() override
  {
    top = node("", "", nullptr);
    root = node("Mailboxes", "MAILBOXES", top);
    sources = node("Sources", "SOURCES", top);
    account = node("Mail", model_account, sources);
  }
  void TearDown() override { top->exitCleanup(); }
  // The UUID is set before the node is attached, so the parent never receives a child without its
  // final UUID. A null parent leaves the node unattached, which is how top is made.
  static KsMailboxRef node(QString const& name, QString const& uuid, KsMailboxRef const& parent)
  {
    KsMailboxRef const made = KsMailbox::mailboxWithName(name);
    made->setUUID(uuid);
    if(parent)
      parent->addMailbox(made);
    return made;
  }
  KsMailboxRef top, root, sources, account;
};

TEST_F(mailbox_names_test_t, names_paths_and_types)
{
  KsMailboxRef const work = node("Work", QString(model_account) + "/Work", account);
  KsMailboxRef const lists = node("Lists", QString(model_account) + "/Work/Lists", work);
  // The path starts at the account: neither the Sources group nor the nameless top adds a part, so
  // the group's own full name is empty.
  EXPECT_EQ(lists->fullName(), "Mail ▸ Work ▸ Lists");
  EXPECT_EQ(account->fullName(), "Mail");
  EXPECT_EQ(sources->fullName(), "");
  EXPECT_EQ(lists->searchName(), "Mail ▸ Work ▸ Lists");
  KsMailboxRef const accented = node("Caf\u00e9", "NAMES-CAFE", root);
  // The canonical form is decomposed: the single character U+00E9 becomes "e" followed by U+0301.
  // Searching uses that form too, so text must be decomposed the same way to match.
  EXPECT_EQ(accented->canonicalName(), QString("Cafe\u0301"));
  EXPECT_EQ(accented->searchName(), QString("Cafe\u0301"));
  EXPECT_EQ(root->searchName(), "");

  EXPECT_EQ(account->typeString(), "IMAP Account");
  EXPECT_EQ(work->typeString(), "IMAP Mailbox");
  EXPECT_EQ(accented->typeString(), "Smart Mailbox");
  KsMailboxRef const all = node("All", "ALL_MESSAGES", root);
  all->setStandardMailbox(true);
  // The flag alone does not settle the type: with it set, ALL_MESSAGES is special while SENT is
  // unified.
  EXPECT_EQ(all->typeString(), "Special Mailbox");
  KsMailboxRef const sent = node("Sent", "SENT", root);
  sent->setStandardMailbox(true);
  EXPECT_EQ(sent->typeString(), "Unified Mailbox");
  EXPECT_EQ(top->typeString(), "unknown type");

  // The screenshot mode distorts server and smart names, never an inbox's.
  KsMailboxRef const inbox = node("INBOX", model_inbox, account);
  KsMailboxRef const smart = node("Secret plans", "0123456789ABCDEF0123456789ABCDEF0123", root);
  // This switch is shared by the whole process, so it has to be turned off again below or later
  // tests would see distorted names. The checks in between are EXPECTs, which carry on after a
  // failure and so still reach that line.
  distortion_singleton.set_enabled(true);
  EXPECT_EQ(inbox->displayName(), "INBOX");
  EXPECT_NE(smart->displayName(), "Secret plans");
  EXPECT_EQ(smart->displayName().size(), QString("Secret plans").size());
  // Sent sits under the same root as the distorted node, but it is a standard mailbox and keeps
  // its name.
  EXPECT_EQ(sent->displayName(), "Sent");
  distortion_singleton.set_enabled(false);
  EXPECT_EQ(smart->displayName(), "Secret plans");
}

TEST_F(mailbox_names_test_t, image_names_follow_the_kind)
{
  KsMailboxRef const today = node("Today", "NAMES-TODAY", root);
  today->set = KsMailboxSet::mailbox("INBOX");
  EXPECT_EQ(today->defaultImagePath(), QString("MailboxTodayTemplate"));
  EXPECT_EQ(today->defaultSymbol(), QString("calendar.badge.exclamationmark"));
  // The name is matched with its case: "Today" gives the calendar, "today" falls back to the
  // general symbol.
  today->setName("today");
  EXPECT_EQ(today->defaultSymbol(), QString("gearshape"));
  KsMailboxRef const plain = node("Plain", "NAMES-PLAIN", root);
  EXPECT_EQ(plain->defaultSymbol(), QString("folder"));

  KsMailboxRef const all = node("All", "ALL_MESSAGES", root);
  all->setStandardMailbox(true);
  EXPECT_EQ(all->defaultImagePath(), QString("MailboxAllMessagesTemplate"));
  EXPECT_EQ(all->defaultSymbol(), QString("envelope"));

  // A server mailbox by its type; one without type is a folder.
  KsMailboxRef const junk = node("Spam", QString(model_account) + "/Spam", account);
  // The name "Spam" has no influence; the symbol changes only once the type is set to junk.
  EXPECT_EQ(junk->defaultSymbol(), QString("folder"));
  junk->setMailboxType(QString("junk"));
  EXPECT_EQ(junk->defaultImagePath(), QString("MailboxJunkTemplate"));
  EXPECT_EQ(junk->defaultSymbol(), QString("xmark.bin"));
  junk->setMailboxType(std::nullopt);

  // An account by its host: the service image when the application has it.
  EXPECT_EQ(account->defaultImagePath(), QString("service.example.com"));
  EXPECT_EQ(account->defaultSymbol(), QString("network"));
  // The predicate is asked whether an image of that name exists. A yes puts the host's own image
  // in place of the generic "network".
  EXPECT_EQ(account->defaultSymbol([](QString const& name) { return name == "service.example.com"; }),
    QString("service.example.com"));

  // Explicit choices come first.
  plain->setSymbol(QString("star"));
  EXPECT_EQ(plain->retrieveImageName(), QString("star"));
  // Cleared first, so that the next check sees the image path by itself.
  plain->setSymbol(std::nullopt);
  plain->imagePath = "/nowhere/image.png";
  EXPECT_EQ(plain->retrieveImageName(), QString("/nowhere/image.png"));
  EXPECT_EQ(sources->defaultImagePath(), std::nullopt);
}

TEST_F(mailbox_names_test_t, colours_and_their_notices)
{
  struct row_t {
    char const* text;
    std::optional<QString> colour;
  };
  // Six digits gain an opaque alpha and come out in lower case, so "#3478F6" becomes "#3478f6ff";
  // eight digits keep their own alpha. A wrong length, a non-hex digit or an unknown name gives no
  // colour.
  for(row_t const& row : std::vector<row_t>{ { "#3478F6", QString("#3478f6ff") }, { "#11223344", QString("#11223344") },
        { "systemBlueColor", QString("#007affff") }, { "#12345", std::nullopt }, { "#zzzzzz", std::nullopt },
        { "chartreuse-ish", std::nullopt } })
    EXPECT_EQ(KsMailbox::colorWithString(row.text), row.colour) << row.text;

  KsMailboxRef const smart = node("Coloured", "NAMES-COLOURED", root);
  std::vector<QString> heard;
  // Declared after heard, so it is destroyed first; the handlers hold a reference to heard.
  std::vector<KsSubscription> listening;
  for(char const* name : { KsMailboxNotifications::willUpdateMailboxStyle, KsMailboxNotifications::didUpdateMailbox,
        KsMailboxNotifications::didUpdateMailboxStyle, KsMailboxNotifications::didChangeMailbox })
    listening.push_back(KsMailboxNotifications::observe(name, [&](KsMailboxNotification const& n) { heard.push_back(n.name); }));
  // A placeholder, so that the check below can tell that changing the colour discards the symbol
  // image.
  smart->symbolImage = "made";
  smart->setColorName(QString("#ff0000"));
  EXPECT_EQ(smart->color, QString("#ff0000ff"));
  EXPECT_EQ(smart->symbolImage, std::nullopt);
  EXPECT_EQ(heard, (std::vector<QString>{ "KsWillUpdateMailboxStyle", "KsDidUpdateMailbox", "KsDidUpdateMailboxStyle",
                     "KsDidChangeMailbox" }));
  heard.clear();
  smart->setColor(QString("#00ff00"));
  // A colour set directly drops the name, and the style notice that setColorName sends after the
  // update is absent here.
  EXPECT_EQ(smart->colorName, std::nullopt);
  EXPECT_EQ(heard, (std::vector<QString>{ "KsWillUpdateMailboxStyle", "KsDidUpdateMailbox", "KsDidChangeMailbox" }));

  // Read back from the dictionary form, the colour follows its name.
  KsMailboxRef const read = KsMailbox::mailboxWithDictionary(
    plist::dictionary_t{ { "name", "Read" }, { "uuid", "NAMES-READ" }, { "color", "#0000ff" } }, root);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->colorName);
  // The dictionary's "color" entry fills the colour name, and the colour is worked out from it
  // with alpha added.
  EXPECT_EQ(read->color, QString("#0000ffff"));
}

} // namespace
} // namespace ks::test
