// The account settings sheet reads and writes an IMAP account, its SMTP
// account and its identity as one dictionary.
#include <controller/controller.h>

#include <platform/main_thread.h>

#include <accounts/imap_account_manager.h>
#include <accounts/smtp_account_manager.h>

#include <foundation/user_defaults.h>

namespace ks {

plist::dictionary_t controller_t::get_settings_for_server_url(std::string const& url) const
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t result;
  // Without an IMAP account manager this stays empty, so the SMTP lookup below finds no URL and
  // the result has no "smtp" entry.
  plist::dictionary_t const account = imap_account_manager ? imap_account_manager->settings_for_server_url(url) : plist::dictionary_t();
  result["account"] = account;
  std::string smtp;
  // Inside the account, "smtp" is a string, the URL of the SMTP account; in the result the same
  // key holds that account's whole dictionary.
  if(plist::get_key_path(account, "smtp", smtp) && smtp_account_manager)
    result["smtp"] = smtp_account_manager->settings_for_server_url(smtp);
  result["identity"] = identities_manager->settings_for_server_url(url);
  return result;
}

void controller_t::set_settings_for_server_url(std::string const& url, plist::dictionary_t const& settings)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t account;
  plist::get_key_path(settings, "account", account);
  if(imap_account_manager)
    imap_account_manager->add_account(account, true);

  plist::dictionary_t smtp;
  // An empty dictionary counts as no SMTP settings, so no blank account is added.
  if(plist::get_key_path(settings, "smtp", smtp) && !smtp.empty() && smtp_account_manager)
    smtp_account_manager->add_account(smtp, true);

  // An SMTP account that no IMAP account and no identity names any more goes.
  auto* const smtp_manager = dynamic_cast<smtp_account_manager_t*>(smtp_account_manager.get());
  // The cast gives null for a missing manager or one of another class, and the cleanup is then
  // skipped.
  if(smtp_manager && !vez::defaults::get_bool("KsSMTPAlternativeEnabled"))
  {
    std::set<std::string> urls;
    if(imap_account_manager_t* const imap = imap_manager())
      urls = imap->get_smtp_server_urls();
    // This must follow the add_account calls above, so that the SMTP URL named by the IMAP account
    // just saved counts as in use.
    smtp_manager->cleanup_accounts(identities_manager->get_smtp_server_urls(urls));
  }

  plist::dictionary_t identity;
  plist::get_key_path(settings, "identity", identity);
  identities_manager->update_identity(identity);
}

} // namespace ks
