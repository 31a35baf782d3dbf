// The tags editor beside the list: for one message the difference between
// the tags it opened with and the edited field, for several the add and
// remove fields with their "-" words; Return commits and closes, Escape
// closes without a change, a new selection commits first; each commit is
// one undo step.
#include "window_fixture.h"

#include <viewers/message_flag_commands.h>
#include <viewers/message_selection_controller.h>
#include <viewers/tags_editor.h>

#include <toolkit/token_field.h>

#include <query/tags_manager.h>
#include <foundation/no_header_value.h>

#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

// The inner split view holds a list, the tags editor and the message view. Both of the latter name
// mainOutline as their source, so what is selected in the list becomes the editor's collection.
// The tests look the editor up by the identifier tagsEditor given here.
plist::dictionary_t editor_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageSummaryView", "mainOutline", { "mailboxSelection" }), viewer("KsTagsEditor", "tagsEditor", { "mainOutline" }),
      message_view({ "mainOutline" }) } } } } } };
}

class TagsEditor : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    tags::manager_t* const manager = KsController::controller()->get_tags_manager();
    // The cases depend on these words being known tags, because other keywords such as \Seen are
    // left out of the editor's fields. Names the manager already has are passed over, so the setup
    // can run before each case.
    for(char const* name : { "alpha", "beta", "gamma", "w", "x", "y", "z" })
      if(!manager->is_tag(name))
        manager->add_tag(name);
  }

  // Adds one message for each entry of flags, named name-0, name-1 and so on, and filters the
  // outline by "name-" so that messages of other cases stay out. The selection comes after settle
  // because a list can only select what its collection already holds. On return all the messages
  // are selected and the editor is still closed.
  KsTagsEditorController* open_on(std::string const& name, std::vector<std::string> const& flags)
  {
    _ids.clear();
    for(size_t index = 0; index < flags.size(); ++index)
      _ids.push_back(add_simple(name + "-" + std::to_string(index), flags[index]));
    _window = open(editor_layout());
    outline(_window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject ~ '%1-')").arg(QString::fromStdString(name)));
    settle();
    select(_ids);
    auto* const editor = dynamic_cast<KsTagsEditorController*>(_window->view_controller_for_identifier("tagsEditor"));
    EXPECT_TRUE(editor);
    EXPECT_FALSE(editor->is_open());
    // A closed editor already follows the selection, so opening it needs no further query.
    EXPECT_EQ(editor->number_of_collected_body_parts(), _ids.size());
    return editor;
  }
  void select(std::vector<int32_t> const& ids)
  {
    KsMessages chosen;
    for(int32_t id : ids)
      chosen.push_back(message(id));
    _window->main_selection_controller()->set_selected_body_parts(chosen);
    settle();
  }
  // The store answers a missing header with a marker value, not an empty string. Mapping it to ""
  // lets the cases compare an untagged message directly.
  static std::string tags_of(int32_t id)
  {
    std::string const text = store().get_header_string(id, "##tags");
    return is_no_header_value(text) ? std::string() : text;
  }

  std::vector<int32_t> _ids;
  KsMessagesWindowController* _window = nullptr;
};

TEST_F(TagsEditor, OneMessageAppliesTheDifferenceOfItsField)
{
  KsTagsEditorController* const editor = open_on("single", { "alpha beta \\Seen" });
  ASSERT_TRUE(_window->perform("toggleTagsEditor:"));
  ASSERT_TRUE(editor->is_open());
  VezTokenField* const field = editor->main_view()->tags_field();
  EXPECT_TRUE(field->isVisible());
  EXPECT_FALSE(editor->main_view()->tags_split_view()->isVisible());
  EXPECT_TRUE(field->line_edit()->hasFocus());
  EXPECT_EQ(field->tokens(), (QStringList{ "alpha", "beta" }));

  // Delete alpha by keyboard, type gamma, Return: commit and close.
  QTest::keyClick(field->line_edit(), Qt::Key_Left);
  QTest::keyClick(field->line_edit(), Qt::Key_Left);
  QTest::keyClick(field->line_edit(), Qt::Key_Backspace);
  QTest::keyClick(field->line_edit(), Qt::Key_Right);
  QTest::keyClicks(field->line_edit(), QStringLiteral("gamma"));
  QTest::keyClick(field->line_edit(), Qt::Key_Return);
  EXPECT_FALSE(editor->is_open());
  EXPECT_TRUE(editor->edited_messages().empty());
  // Just the difference is written: alpha was in the field at opening and is gone, gamma is new,
  // beta is in both. \Seen was in neither, which is why the next check still finds it.
  EXPECT_EQ(tags_of(_ids[0]), "beta gamma");
  EXPECT_TRUE(message(_ids[0])->hasTag(QStringLiteral("\\Seen"))) << "keywords that are no tags stay";
  EXPECT_EQ(_window->undo_manager().undo_text().toStdString(), "Change Tags");
  // One undo brings alpha back and takes gamma away, so the removal and the addition share a step.
  _window->undo_manager().undo();
  EXPECT_EQ(tags_of(_ids[0]), "alpha beta");

  // Escape closes without a change; an unchanged commit touches nothing.
  int const steps = _window->undo_manager().count();
  editor->toggle_tags_editor();
  QTest::keyClicks(field->line_edit(), QStringLiteral("gamma"));
  // The first Escape closes the completion list the typed name opened.
  QTest::keyClick(field->line_edit(), Qt::Key_Escape);
  EXPECT_TRUE(editor->is_open());
  QTest::keyClick(field->line_edit(), Qt::Key_Escape);
  EXPECT_FALSE(editor->is_open());
  EXPECT_EQ(tags_of(_ids[0]), "alpha beta");
  // The first call opens the editor and the second closes it by committing a field nobody touched.
  editor->toggle_tags_editor();
  editor->toggle_tags_editor();
  EXPECT_FALSE(editor->is_open());
  EXPECT_EQ(_window->undo_manager().count(), steps);
}

TEST_F(TagsEditor, SeveralMessagesTakeTheAddAndRemoveFields)
{
  // The two messages have no tag in common, so a result that is the same for both can come only
  // from the change and not from what they started with.
  KsTagsEditorController* const editor = open_on("several", { "y z", "w" });
  editor->toggle_tags_editor();
  ASSERT_TRUE(editor->is_open());
  KsTagsMainView* const view = editor->main_view();
  EXPECT_FALSE(view->tags_field()->isVisible());
  EXPECT_TRUE(view->add_tags_field()->isVisible());
  EXPECT_TRUE(view->remove_tags_field()->isVisible());
  EXPECT_TRUE(view->add_tags_field()->line_edit()->hasFocus());
  // Two spaces between words make no empty tag.
  QTest::keyClicks(view->add_tags_field()->line_edit(), QStringLiteral("x  -y"));
  view->remove_tags_field()->line_edit()->setFocus();
  QTest::keyClicks(view->remove_tags_field()->line_edit(), QStringLiteral("z -w"));
  // A "-" turns a word round in whichever field it stands. The add field gives x on and y off; the
  // remove field gives z off and, through "-w", w on. Words of the add field come first in both
  // lists.
  KsTagsEditorController::change_t const change = editor->pending_change();
  EXPECT_EQ(change.enable, (QStringList{ "x", "w" }));
  EXPECT_EQ(change.disable, (QStringList{ "y", "z" }));
  QTest::keyClick(view->remove_tags_field()->line_edit(), Qt::Key_Return);
  EXPECT_FALSE(editor->is_open());
  // The same change meets different tags: y z loses both and gains x and w, while w keeps itself
  // and gains x. Both end as w x.
  EXPECT_EQ(tags_of(_ids[0]), "w x");
  EXPECT_EQ(tags_of(_ids[1]), "w x");
  EXPECT_EQ(_window->undo_manager().undo_text().toStdString(), "Change Tags");
  _window->undo_manager().undo();
  // Undo restores what each message had before, not one common state.
  EXPECT_EQ(tags_of(_ids[0]), "y z");
  EXPECT_EQ(tags_of(_ids[1]), "w");
}

TEST_F(TagsEditor, ANewSelectionCommitsForTheMessagesItWasOpenedOn)
{
  KsTagsEditorController* const editor = open_on("moving", { "alpha", "" });
  select({ _ids[0] });
  editor->toggle_tags_editor();
  ASSERT_TRUE(editor->is_open());
  QTest::keyClicks(editor->main_view()->tags_field()->line_edit(), QStringLiteral("beta"));
  // The editor closes because the selection moved, but its change belongs to the message it was
  // opened on. Were the new selection used, beta would land on the second message, which the
  // checks below rule out.
  select({ _ids[1] });
  EXPECT_FALSE(editor->is_open());
  EXPECT_EQ(tags_of(_ids[0]), "alpha beta");
  EXPECT_EQ(tags_of(_ids[1]), "");
  // One changed tag gives the singular; the cases above changed several and read "Change Tags".
  EXPECT_EQ(_window->undo_manager().undo_text().toStdString(), "Change Tag");

  // Nothing selected: the editor cannot open, and the tag menu's item says so.
  auto edit_item_enabled = [&] {
    QMenu menu;
    _window->main_selection_controller()->flag_commands().update_menu_for_tag_selection(menu);
    for(QAction* action : menu.actions())
      if(action->text() == QLatin1String("Edit Tags"))
        return action->isEnabled();
    ADD_FAILURE() << "no Edit Tags item";
    return false;
  };
  EXPECT_TRUE(edit_item_enabled());
  select({});
  EXPECT_FALSE(editor->can_toggle_tags_editor());
  EXPECT_FALSE(edit_item_enabled());
  editor->toggle_tags_editor();
  EXPECT_FALSE(editor->is_open());
  // A tag typed by its name (any case) becomes the tag's keyword.
  select({ _ids[1] });
  editor->toggle_tags_editor();
  QTest::keyClicks(editor->main_view()->tags_field()->line_edit(), QStringLiteral("GAMMA"));
  QTest::keyClick(editor->main_view()->tags_field()->line_edit(), Qt::Key_Return);
  EXPECT_EQ(tags_of(_ids[1]), "gamma");

  // Closing the window commits an open edit (the window goes with it).
  editor->toggle_tags_editor();
  QTest::keyClicks(editor->main_view()->tags_field()->line_edit(), QStringLiteral("alpha"));
  // After this the editor and its fields must not be used again; the last check reads the store
  // alone. The fixture holds the window by a guarded pointer, so its teardown copes with a window
  // that is already gone.
  _window->window()->close();
  EXPECT_EQ(tags_of(_ids[1]), "alpha gamma");
}

} // namespace
} // namespace ks::test
