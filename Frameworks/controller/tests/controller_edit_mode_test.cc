// Drafts opened for editing get the stylesheet of their signature's theme;
// drafts autosaved before a crash come back in one batch.
#include "test_accounts.h"

#include "controller_fixture.h"

#include <composition/signatures.h>
#include <test_support/bundle_items.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <platform/alert.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::HasSubstr;

char const* const own_theme = "6A4A7E3C-1111-4D2B-9C55-0E6B1F1F0001";
char const* const default_theme = "6A4A7E3C-2222-4D2B-9C55-0E6B1F1F0002";

class edit_mode_test_t : public controller_test_t {
protected:
  void SetUp() override
  {
    start();
    items = std::make_unique<ks::test::installed_items_t>(std::vector<ks::test::installed_items_t::entry_t>{
      { own_theme, bundles::kItemTypeTheme, { { "css", "p { color: teal; }" } } },
      { default_theme, bundles::kItemTypeTheme, { { "css", "p { color: grey; }" } } },
    });
  }
  void TearDown() override { items.reset(); }

  std::unique_ptr<ks::test::installed_items_t> items;

  int32_t add_draft(std::string const& signature_uuid)
  {
    std::string const text = "From: anna@example.com\nSubject: Draft\n\nDear Bernd,\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", drafts);
    database_t& store = *controller->database;
    database::coalesce_t const scope(store, "test");
    int32_t const id = store.add_message(message, database::add_none);
    store.set_column_value(id, "#flags", "\\Draft");
    if(!signature_uuid.empty())
      store.set_column_value(id, "#signature-uuid", signature_uuid);
    return id;
  }
  std::string edited_stylesheet(int32_t id) { return controller->database->body_part_ptr_for_msg(id, true)->signature_stylesheet; }
};

TEST_F(edit_mode_test_t, the_edited_copy_gets_the_theme_of_its_signature)
{
  signatures::manager_t& signatures = *controller->get_signatures_manager();
  std::string const themed = vez::to_s(signatures.add({ { "signature", "Anna" }, { "inlineTheme", own_theme } }));
  std::string const plain = vez::to_s(signatures.add({ { "signature", "A." } }));
  std::string const missing_theme = vez::to_s(signatures.add({ { "signature", "B." }, { "inlineTheme", "no theme" } }));
  signatures.set_default_stylesheet(default_theme);

  struct case_t {
    std::string signature;
    char const* stylesheet;
  };
  case_t const cases[] = {
    { themed, "p { color: teal; }" },
    { plain, "p { color: grey; }" },          // the default theme
    { std::string(), "p { color: grey; }" },  // no signature at all
    { missing_theme, "" },                    // not an installed theme
  };
  for(case_t const& c : cases)
  {
    int32_t const id = add_draft(c.signature);
    ASSERT_TRUE(controller->enter_edit_mode(id)) << c.signature;
    EXPECT_TRUE(controller->database->is_in_edit_mode(id));
    EXPECT_EQ(edited_stylesheet(id), c.stylesheet) << c.signature;
    // The stored tree is not the one being edited.
    if(*c.stylesheet)
      EXPECT_NE(controller->database->body_part_ptr_for_msg(id, false)->signature_stylesheet, c.stylesheet);
    controller->database->leave_edit_mode(id);
  }
}

TEST_F(edit_mode_test_t, editing_twice_or_a_missing_message_is_refused_without_ending_the_program)
{
  int32_t const id = add_draft(std::string());
  ASSERT_TRUE(controller->enter_edit_mode(id));
  stderr_capture_t capture;
  EXPECT_FALSE(controller->enter_edit_mode(id));
  EXPECT_FALSE(controller->enter_edit_mode(id + 1000));
  EXPECT_FALSE(controller->enter_edit_mode(0));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Message " + std::to_string(id) + " is already being edited"));
  EXPECT_THAT(capture.text(), HasSubstr("it is not a stored message"));
  EXPECT_TRUE(controller->database->is_in_edit_mode(id));
}

TEST_F(edit_mode_test_t, autosaved_drafts_come_back_in_one_batch)
{
  ASSERT_TRUE(path::make_dir(support + "Autosaved Messages"));
  for(int const number : { 41, 42 })
  {
    std::string const text = std::string("#source: ") + drafts + "\n#flags: \\Draft\nFrom: anna@example.com\nSubject: Autosaved " +
      std::to_string(number) + "\n\nText\n";
    ASSERT_TRUE(path::set_content(support + "Autosaved Messages/" + std::to_string(number) + ".eml", text));
  }
  // "Import All" at the first question.
  auto const previous = vez::alert::set_service([](vez::alert::request_t const&) { return vez::alert::third_button; });
  int batches = 0;
  size_t added = 0;
  controller->database->msgs->add_report_change_callback("count", [&](query::id_set_ptr_t const& in, query::id_set_ptr_t const&) {
    ++batches;
    added += in->size();
  }, query::query_t::deferred_callback);

  id_set_t const restored = controller->load_autosaved_messages();
  vez::alert::set_service(previous);
  controller->database->msgs->remove_report_change_callback("count", query::query_t::deferred_callback);

  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(added, 2u);
  std::set<std::string> subjects;
  for(int32_t const id : restored)
    subjects.insert(controller->database->get_header_string(id, "subject"));
  EXPECT_EQ(subjects, (std::set<std::string>{ "Autosaved 41", "Autosaved 42" }));
}

} // namespace
} // namespace ks::test
