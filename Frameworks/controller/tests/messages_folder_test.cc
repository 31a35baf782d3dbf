// The messages folder's arrangements on disk, and the maintenance operations.
#include "controller_fixture.h"

#include <accounts/account.h>
#include <accounts/account_manager.h>
#include <network/connection.h>

#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <foundation/process_environment.h>
#include <foundation/process_exec.h>
#include <foundation/text.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/stderr_capture.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ks::test {
namespace {

std::string link_content(std::string const& link)
{
  char buffer[4096] = { };
  ssize_t const length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

bool is_link(std::string const& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

dev_t device_of(std::string const& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

class messages_folder_test_t : public controller_test_t {
protected:
  messages_folder_test_t()
  {
    start();
    // A message file stands for everything the folder holds.
    EXPECT_TRUE(path::set_content(support + "Messages/kept.eml", std::string("Subject: kept\n\nx\n")));
  }
  std::string kept() const { return path::content(support + "Messages/kept.eml"); }
  std::string arrangement() const
  {
    return controller->messages_folder() + (controller->indexing_enabled() ? " indexed" : " not indexed") + " at " +
      (controller->messages_folder_enabled() ? controller->messages_folder_location() : "default");
  }
};

TEST_F(messages_folder_test_t, indexing_renames_the_folder_and_drops_or_makes_the_link)
{
  std::string const real = path::normalize(support + "Messages.noindex");
  EXPECT_EQ(arrangement(), real + " not indexed at default");
  EXPECT_TRUE(is_no_header_value(controller->messages_folder_location()));

  controller->update_messages_folder(true, false, no_header_value, false);
  EXPECT_FALSE(is_link(support + "Messages"));
  EXPECT_FALSE(path::exists(support + "Messages.noindex"));
  EXPECT_EQ(arrangement(), path::normalize(support + "Messages") + " indexed at default");
  EXPECT_EQ(kept(), "Subject: kept\n\nx\n");

  stderr_capture_t const errors;
  controller->update_messages_folder(false, false, no_header_value, false);
  EXPECT_EQ(link_content(support + "Messages"), "Messages.noindex");
  EXPECT_EQ(arrangement(), real + " not indexed at default");
  EXPECT_EQ(kept(), "Subject: kept\n\nx\n");
  // A real folder in the link's place is moved, not unlinked.
  EXPECT_EQ(errors.text().find("failed"), std::string::npos) << errors.text();

  // Asking for what is there changes nothing.
  controller->update_messages_folder(false, false, no_header_value, false);
  EXPECT_EQ(arrangement(), real + " not indexed at default");
}

TEST_F(messages_folder_test_t, a_chosen_location_on_the_same_volume_takes_the_folder_and_gives_it_back)
{
  std::string const base = make_memory_temp_dir("ks-location");
  ASSERT_EQ(device_of(base), device_of(support));
  std::string const location = base + "/My Mail";
  ASSERT_TRUE(path::make_dir(location));

  controller->update_messages_folder(false, true, "file://" + base + "/My%20Mail", true);
  std::string const moved = location + "/com.zorvath.Kestrion/Messages.noindex";
  EXPECT_TRUE(path::is_directory(moved));
  EXPECT_FALSE(path::exists(support + "Messages.noindex"));
  EXPECT_EQ(link_content(support + "Messages"), path::relative_to(moved, support));
  EXPECT_EQ(arrangement(), moved + " not indexed at " + location);
  EXPECT_EQ(controller->first_level_messages_folder(), location + "/com.zorvath.Kestrion");
  EXPECT_EQ(kept(), "Subject: kept\n\nx\n");
  // There is no hidden flag here.
  EXPECT_FALSE(controller->hidden_messages());

  // Indexed, in the same place: a rename within the chosen folder.
  controller->update_messages_folder(true, true, location, false);
  EXPECT_EQ(arrangement(), location + "/com.zorvath.Kestrion/Messages indexed at " + location);

  // Back home: the emptied folder of ours goes, the user's folder stays.
  controller->update_messages_folder(false, false, no_header_value, false);
  EXPECT_EQ(arrangement(), path::normalize(support + "Messages.noindex") + " not indexed at default");
  EXPECT_FALSE(path::exists(location + "/com.zorvath.Kestrion"));
  EXPECT_TRUE(path::is_directory(location));
  EXPECT_EQ(kept(), "Subject: kept\n\nx\n");
  remove_tree(base);
}

TEST_F(messages_folder_test_t, a_taken_destination_or_another_volume_keeps_the_current_folder)
{
  std::string const real = path::normalize(support + "Messages.noindex");
  std::string const taken = make_memory_temp_dir("ks-taken");
  ASSERT_TRUE(path::make_dir(taken + "/com.zorvath.Kestrion/Messages.noindex"));
  {
    stderr_capture_t const errors;
    controller->update_messages_folder(false, true, taken, false);
    EXPECT_NE(errors.text().find("Warning: A Messages folder already exists in the destination folder."), std::string::npos);
  }
  EXPECT_EQ(arrangement(), real + " not indexed at default");
  EXPECT_EQ(kept(), "Subject: kept\n\nx\n");
  remove_tree(taken);

  std::string const other = make_temp_dir("ks-other-volume");
  if(device_of(other) == device_of(support))
  {
    remove_tree(other);
    GTEST_SKIP() << "no second volume for the temporary folders";
  }
  stderr_capture_t const errors;
  controller->update_messages_folder(false, true, other, false);
  EXPECT_EQ(errors.text(), "");
  EXPECT_EQ(arrangement(), real + " not indexed at default");
  EXPECT_TRUE(path::is_directory(other + "/com.zorvath.Kestrion"));
  EXPECT_FALSE(path::exists(other + "/com.zorvath.Kestrion/Messages.noindex"));
  EXPECT_EQ(kept(), "Subject: kept\n\nx\n");
  remove_tree(other);
}

TEST(resolve_messages_folder, reads_targets_of_any_length_relative_to_the_link)
{
  std::string const folder = make_temp_dir("ks-resolve");
  std::string const long_name(300, 'm');
  ASSERT_EQ(::symlink(("../" + long_name).c_str(), (folder + "/Messages").c_str()), 0);
  EXPECT_EQ(resolve_messages_folder(folder + "/Messages"), path::parent(folder) + "/" + long_name);
  ASSERT_TRUE(path::make_dir(folder + "/plain"));
  EXPECT_EQ(resolve_messages_folder(folder + "/plain"), folder + "/plain");
  remove_tree(folder);
}

TEST_F(messages_folder_test_t, the_log_archive_empties_its_folder_without_following_links_and_needs_logs)
{
  std::string const logs = path::logs();
  ASSERT_FALSE(is_no_header_value(logs));
  std::string const folder = path::join(logs, "kestrion_logs");
  std::string const outside = make_temp_dir("ks-precious");
  ASSERT_TRUE(path::set_content(outside + "/mail.eml", std::string("keep me")));
  ASSERT_TRUE(path::make_private_dir(folder + "/old@host"));
  ASSERT_TRUE(path::set_content(folder + "/old@host/active_1.log", std::string("old")));
  ASSERT_TRUE(path::set_content(folder + "/stray.txt", std::string("old")));
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/linked folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/mail.eml").c_str(), (folder + "/old@host/linked file").c_str()), 0);

  // No account has logs to give: no archive, and an empty folder is left.
  EXPECT_TRUE(is_no_header_value(controller->archive_of_error_logs()));
  EXPECT_TRUE(path::is_directory(folder));
  EXPECT_FALSE(path::exists(folder + "/old@host"));
  EXPECT_FALSE(path::exists(folder + "/stray.txt"));
  EXPECT_FALSE(is_link(folder + "/linked folder"));
  EXPECT_EQ(path::content(outside + "/mail.eml"), "keep me");
  EXPECT_FALSE(path::exists(path::join(logs, "kestrion_logs.tar.gz")));
  remove_tree(outside);
}

TEST_F(controller_test_t, the_log_archive_packs_every_account_with_logs_in_the_private_log_folder)
{
  plist::dictionary_t const account{ { "serverURL", "imap://anna%40example.com@mail.example.com" }, { "name", "Anna" } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml));
  start();
  account_manager_t& imap = *controller->imap_account_manager;
  ASSERT_EQ(imap.accounts.size(), 1u);
  // A connection of the pool whose log holds a line.
  auto const connection = std::make_shared<connection_t>();
  connection->logging_enabled = true;
  connection->log_line("C: 1 NOOP");
  imap.accounts.begin()->second->inactive_connections.push_back(connection);

  std::string const archive = controller->archive_of_error_logs();
  std::string const logs = path::logs();
  ASSERT_EQ(archive, path::join(logs, "kestrion_logs.tar.gz"));
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One top folder, one folder per server, the connection's log inside.
  std::string const listing = process::vexec(vez::rw_environment(), "/usr/bin/tar", { "-tzf", archive });
  std::vector<std::string> files;
  for(std::string const& line : text::split(listing, "\n"))
  {
    if(!line.empty() && line.back() != '/')
      files.push_back(line);
  }
  ASSERT_EQ(files.size(), 1u) << listing;
  EXPECT_TRUE(files[0].starts_with("kestrion_logs/")) << files[0];
  EXPECT_NE(process::vexec(vez::rw_environment(), "/usr/bin/tar", { "-xOzf", archive, files[0] }).find("C: 1 NOOP"), std::string::npos);
  imap.accounts.begin()->second->inactive_connections.clear();
}

TEST_F(messages_folder_test_t, space_usage_adds_the_store_and_reads_the_process_memory)
{
  stderr_capture_t const errors;
  size_t const total = controller->dump_space_usage("after start");
  // Without accounts the connections use nothing: the total is the store's.
  EXPECT_EQ(total, controller->database->dump_space_usage());
  EXPECT_GT(total, 0u);
  std::string const text = errors.text();
  EXPECT_NE(text.find("===================\nIdentifier: after start\n Connections: 0.000MB\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Real memory usage: "), std::string::npos) << text;
}

} // namespace
} // namespace ks::test
