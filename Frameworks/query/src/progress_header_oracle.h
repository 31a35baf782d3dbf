#pragma once
// The computed column "##progress": for each message on its way to a server
// a short progress text ("0/1" when it was just entered, then the account's
// "1/1", "done/total", "1/10" or "-"), read by queries and the message list
// like any other value. The SMTP account enters a message when it starts
// sending it and clears it when it is done; while the column holds messages
// it asks the accounts five times a second and tells its watchers of every
// value that changed.
//
// Main thread only: the refresh runs on the main queue.
#include <store/header_oracle.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class controller_t;

namespace vez::dispatch {
class timer_t;
}

class progress_header_oracle_t : public header_oracle_t {
public:
  progress_header_oracle_t(std::string const& database_path, controller_t* controller);
  ~progress_header_oracle_t() override;

  // The text is ignored: the message's progress starts at "0/1".
  void add_header(int32_t id, std::string const& value) override;
  // Forgets the message (telling the watchers with with_callbacks); the
  // refresh stops when no message is left.
  void clear_header(int32_t id, header::callbacks_type_t callbacks) override;
  // Asks the message's account again; true when the text changed (nobody is
  // told here).
  bool update_header(int32_t id) override;
  // One value per id held; apply_missing and apply_stop_when_true count.
  bool apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options) override;
  using header_oracle_t::apply;
  // The values are always there.
  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  void silent_forget_header(int32_t id) override;
  void dump() const override;
  size_t dump_space_usage() override;

  std::map<int32_t, std::string> const& progress_values() const { return _progress_values; }
  bool is_refreshing() const { return _refresh_timer != nullptr; }

private:
  void start_timer();
  void timer_triggered();
  // The account's text for the message, or no_header_value without account.
  std::string progress_from_account(int32_t id);

  std::map<int32_t, std::string> _progress_values;
  controller_t* _controller;
  std::shared_ptr<vez::dispatch::timer_t> _refresh_timer;
};
