#pragma once
// One failed run of an IMAP action as the failure handling and its repairs
// see it (imap_account_failures.cc, imap_account_repairs.cc), and the
// questions they ask the user.
//
// Every question has an unattended answer, given by the headless alert
// service and by a dialog nobody answers within `alert_timeout`. That answer
// always ends the work without withdrawing a local change: a question never
// turns into an endless loop of retries in a program without a user, and
// nothing the user did locally is cancelled unless the user said so.
#include <network/connection.h>
#include <network/connection_result.h>

#include <platform/alert.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class body_part_t;

namespace ks {

struct imap_failure_t {
  int code = 0;
  std::shared_ptr<connection_t> connection;
  std::shared_ptr<imap_action_t> action;
  std::shared_ptr<imap_result_t> result; // may be null
  std::uint32_t max_retries = 0;
  // Shift was held when the user last answered: the retry is recorded in
  // the connection's protocol log.
  bool retry_log = false;

  // The connection's error text, "Unspecified error." when it has none.
  std::string error_text() const;
  // The action's mailbox path ("" for account-wide actions).
  std::string const& path() const;
};

inline constexpr std::chrono::seconds alert_timeout{300};

// A caution (or note) alert with up to three buttons, the time-out above and
// the given unattended answer, asked by imap_account_t::ask_about_failure;
// Shift held at the answer sets the failure's `retry_log`.
struct failure_question_t {
  vez::alert::level_t level = vez::alert::level_t::caution;
  std::string header;
  std::string message;
  std::vector<std::string> buttons;
  int unattended = vez::alert::cancelled;
};

// No stored text that could be sent (no message, a placeholder, nothing
// stored): such a message is never uploaded, and is no copy worth keeping.
bool unusable_for_upload(std::shared_ptr<body_part_t> const& body);

} // namespace ks
