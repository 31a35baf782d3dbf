#pragma once
// The accounts the controller's tests set up, by URL: Anna's home account
// (IMAP and its standard mailboxes, her SMTP servers), her work account, and
// Bob's account for tests with two identities.
namespace ks::test {

inline char const* const account_url = "imap://anna%40example.com@mail.example.com";
inline char const* const inbox = "imap://anna%40example.com@mail.example.com/INBOX";
inline char const* const drafts = "imap://anna%40example.com@mail.example.com/Drafts";
inline char const* const sent = "imap://anna%40example.com@mail.example.com/Sent";
inline char const* const archive = "imap://anna%40example.com@mail.example.com/Archive";
inline char const* const trash = "imap://anna%40example.com@mail.example.com/Trash";
inline char const* const junk = "imap://anna%40example.com@mail.example.com/Junk";
inline char const* const own_smtp = "smtp://anna%40example.com@smtp.example.com";
inline char const* const other_smtp = "smtp://anna%40example.com@other.example.com";

// The same account where a test tells it from her work account.
inline char const* const home_account = account_url;
inline char const* const home_inbox = inbox;
inline char const* const home_drafts = drafts;
inline char const* const home_sent = sent;
inline char const* const work_account = "imap://anna.berg%40work.example@imap.work.example";
inline char const* const work_drafts = "imap://anna.berg%40work.example@imap.work.example/Drafts";

inline char const* const account_a = account_url;
inline char const* const account_b = "imap://bob%40example.org@imap.example.org";

} // namespace ks::test
