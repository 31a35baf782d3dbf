/*
 * Shows a strip for editing the tags of the collected messages and turns the edited text into tags
 * to enable and disable. Opening takes a snapshot of the messages and of their initial text;
 * closing compares the fields with it and sends the difference through change_messages. Return, a
 * changed collection, a closing window and "commitTags:" save, while cancelling discards. One
 * message uses a single field, several use a pair for adding and removing. The view's hidden flag
 * is what tells open from closed.
 */
#include "tags_editor.h"

#include "messages_window_controller.h"
#include "viewer_registry.h"

#include <model/message.h>
#include <model/message_actions.h>
#include <model/tag_list.h>

#include <toolkit/token_field.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QSplitter>

#include <functional>

#include <algorithm>
#include <set>

namespace {

int const strip_margin = 5;

// Commits an open editor when its window is about to close.
class tags_close_watch_t final : public QObject {
public:
  tags_close_watch_t(QObject* parent, std::function<void()> on_close) : QObject(parent), _on_close(std::move(on_close)) { }
  bool eventFilter(QObject*, QEvent* event) override
  {
    if(event->type() == QEvent::Close)
      _on_close();
    // The event is only observed; returning true would stop the window from closing.
    return false;
  }

private:
  std::function<void()> _on_close;
};

// Runs of spaces and spaces at the ends yield no empty words: " a  b " gives "a" and "b".
QStringList tag_words_of(QString const& text)
{
  return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

// The completions are a copy of the tag names at this moment, so the call is repeated at each
// opening. The two functions ask KsTagList whenever they run. They are each other's counterpart:
// names become keywords on entry and names again for display, with a leading "-" set aside and put
// back.
void KsSetUpTagsTokenField(VezTokenField& field)
{
  QStringList names;
  for(KsTag const& tag : KsTagList::tags())
    names.push_back(tag.displayName);
  field.set_completions(names);
  field.set_completion_skips(QStringLiteral("-"));
  field.token_for_text = [](QString const& typed) {
    // A lone "-" names no tag and gives an empty token.
    if(typed.startsWith(QLatin1Char('-')))
      return typed.size() > 1 ? QLatin1Char('-') + KsTagList::keywordForName(typed.mid(1)) : QString();
    return KsTagList::keywordForName(typed);
  };
  field.display_for_token = [](QString const& token) {
    if(token.startsWith(QLatin1Char('-')) && token.size() > 1)
      return QLatin1Char('-') + KsTagList::nameForKeyword(token.mid(1));
    return KsTagList::nameForKeyword(token);
  };
}

// --- the strip ------------------------------------------------------------------------

KsTagsMainView::KsTagsMainView()
{
  setAccessibleName(QStringLiteral("Tags Editor"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* const layout = new QHBoxLayout(this);
  layout->setContentsMargins(strip_margin, strip_margin, strip_margin, strip_margin);
  layout->setSpacing(0);

  _tags = new VezTokenField;
  _tags->setAccessibleName(QStringLiteral("Tags"));
  _tags->line_edit()->setAccessibleName(QStringLiteral("Tags"));
  _tags->set_placeholder_text(QStringLiteral("Tags"));
  layout->addWidget(_tags);

  auto* const split = new QSplitter(Qt::Horizontal);
  split->setChildrenCollapsible(false);
  split->setHandleWidth(strip_margin + 1);
  _add = new VezTokenField;
  _add->setAccessibleName(QStringLiteral("Tags to be added"));
  _add->line_edit()->setAccessibleName(QStringLiteral("Tags to be added"));
  _add->set_placeholder_text(QStringLiteral("Tags to be added"));
  _remove = new VezTokenField;
  _remove->setAccessibleName(QStringLiteral("Tags to be removed"));
  _remove->line_edit()->setAccessibleName(QStringLiteral("Tags to be removed"));
  _remove->set_placeholder_text(QStringLiteral("Tags to be removed"));
  split->addWidget(_add);
  split->addWidget(_remove);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  _split = split;
  layout->addWidget(_split);
  show_fields(false);
}

// Exactly one of the two layouts is visible at a time. The lower bound of 1 keeps the halves equal
// and above zero even before the splitter has a width.
void KsTagsMainView::show_fields(bool several)
{
  _tags->setVisible(!several);
  _split->setVisible(several);
  if(several) {
    // The two fields equally wide.
    auto* const split = static_cast<QSplitter*>(_split);
    int const half = std::max(1, split->width() / 2);
    split->setSizes({ half, half });
  }
}

// The height comes from the single field plus both margins, so a field of 24 gives 34. It stays
// the same when the pair is shown, and load_view fixes the strip to it.
QSize KsTagsMainView::sizeHint() const
{
  return { 0, _tags->sizeHint().height() + 2 * strip_margin };
}

// --- the viewer -----------------------------------------------------------------------

KsTagsEditorController::KsTagsEditorController(plist::dictionary_t settings) : KsMessageViewController(std::move(settings))
{
  // Always answered, so the window does not look further: a toggle that
  // cannot happen beeps.
  register_command("toggleTagsEditor:", { [this] { toggle_tags_editor(); }, {}, {}, {} });
  // Has no enabling test because commit_tags does nothing while the editor is closed.
  register_command("commitTags:", { [this] { commit_tags(); }, {}, {}, {} });
  register_command("cancelTagsEditor:", { [this] { cancel_tags_editor(); }, [this] { return is_open(); }, {}, {} });
}

KsTagsEditorController::~KsTagsEditorController() = default;

void KsTagsEditorController::load_view()
{
  _main = new KsTagsMainView;
  _main->setFixedHeight(_main->sizeHint().height());
  // Starts hidden, which is_open reads as closed.
  _main->hide();
  for(VezTokenField* field : { _main->tags_field(), _main->add_tags_field(), _main->remove_tags_field() }) {
    // Return goes through the toggle, so it saves an open editor but beeps if toggling is not
    // possible at that moment.
    field->on_return = [this] { toggle_tags_editor(); };
    field->on_cancel = [this] { cancel_tags_editor(); };
  }
  set_view(_main);
}

void KsTagsEditorController::add_key_views(std::vector<QWidget*>& views)
{
  if(!_main)
    return;
  views.push_back(_main->tags_field());
  views.push_back(_main->add_tags_field());
  views.push_back(_main->remove_tags_field());
}

bool KsTagsEditorController::is_open() const
{
  // isHidden reports the strip's own flag. isVisible would also turn false when a parent is
  // hidden, and the edit would then look closed and go unsaved.
  return _main && !_main->isHidden();
}

bool KsTagsEditorController::can_toggle_tags_editor() const
{
  if(parent() && parent()->view() && !parent()->view()->isVisible())
    return false;
  // Tested separately because all_of below is true for an empty collection.
  if(number_of_collected_body_parts() == 0)
    return false;
  return std::all_of(collected_body_part_ids().begin(), collected_body_part_ids().end(), [](int32_t id) {
    return KsMessageActions::isStoredMessage(*KsMessagesManager::sharedInstance().messageForMsgID(id));
  });
}

void KsTagsEditorController::toggle_tags_editor()
{
  if(!can_toggle_tags_editor()) {
    QApplication::beep();
    return;
  }
  if(is_open())
    close_tags_editor(true);
  else
    open_tags_editor();
}

void KsTagsEditorController::open_tags_editor()
{
  if(!_main || is_open() || !can_toggle_tags_editor())
    return;
  // Kept for the whole edit, so that saving reaches these messages even after the collection has
  // moved on to others.
  _edited = KsMessagesManager::sharedInstance().messagesForMsgIDs(collected_body_part_ids());
  bool const several = _edited.size() > 1;
  // The tag list as it is now, for completion and the tokens' names.
  for(VezTokenField* field : { _main->tags_field(), _main->add_tags_field(), _main->remove_tags_field() })
    KsSetUpTagsTokenField(*field);
  if(several) {
    _initial_value.reset();
    _main->add_tags_field()->set_string_value(QString());
    _main->remove_tags_field()->set_string_value(QString());
  } else {
    _main->tags_field()->set_string_value(KsTagList::tagsText(*_edited.front()));
    // Read back from the field instead of using tagsText directly, so that any change the field
    // makes to the text on setting it does not look like an edit.
    _initial_value = _main->tags_field()->string_value();
  }
  // The watch lives with this controller: Qt drops a filter that goes.
  if(!_close_watch && _main->window() != _main) {
    _close_watch = std::make_unique<tags_close_watch_t>(nullptr, [this] { commit_tags(); });
    _main->window()->installEventFilter(_close_watch.get());
  }
  // Shown before the sizes are read, since a QSplitter gives a hidden pane no room.
  _main->show();
  make_room_in_split();
  _main->show_fields(several);
  VezTokenField* const focus = several ? _main->add_tags_field() : _main->tags_field();
  focus->line_edit()->setFocus(Qt::OtherFocusReason);
  // Puts the cursor after the existing text without selecting it, so typing adds to the tags and
  // does not replace them.
  focus->line_edit()->end(false);
}

void KsTagsEditorController::make_room_in_split()
{
  // A pane hidden when the split was laid out comes back with no height:
  // it takes its own from the largest pane beside it.
  auto* const split = qobject_cast<QSplitter*>(_main->parentWidget());
  // An index of -1 covers both a parent that is not a splitter and no parent at all; there is then
  // nothing to share out.
  int const index = split ? split->indexOf(_main) : -1;
  if(index < 0)
    return;
  QList<int> sizes = split->sizes();
  int const wanted = _main->height();
  if(sizes[index] >= wanted)
    return;
  int largest = -1;
  for(int other = 0; other < sizes.size(); ++other)
    if(other != index && (largest < 0 || sizes[other] > sizes[largest]))
      largest = other;
  if(largest < 0)
    return;
  // With sizes 0, 400, 200 and 34 wanted, the result is 34, 366, 200. A neighbour too small to
  // give that much stops at 0.
  sizes[largest] = std::max(0, sizes[largest] - (wanted - sizes[index]));
  sizes[index] = wanted;
  split->setSizes(sizes);
}

// Works out the tags to enable and disable from the fields without changing anything. It depends
// on _edited to choose the layout and, for one message, on _initial_value, so it must run before
// these are cleared.
KsTagsEditorController::change_t KsTagsEditorController::pending_change() const
{
  change_t change;
  if(!_main)
    return change;
  if(_edited.size() == 1) {
    if(!_initial_value)
      return change;
    // The sets serve the lookups, the lists keep the order typed. From "a b" to "b c c" this
    // enables c once and disables a; b is in both and is left out, so reordering words changes
    // nothing.
    QStringList const before_words = tag_words_of(*_initial_value);
    QStringList const now_words = tag_words_of(_main->tags_field()->string_value());
    std::set<QString> const before(before_words.begin(), before_words.end());
    std::set<QString> const now(now_words.begin(), now_words.end());
    for(QString const& word : now_words)
      if(!before.count(word) && !change.enable.contains(word))
        change.enable.push_back(word);
    for(QString const& word : before_words)
      if(!now.count(word) && !change.disable.contains(word))
        change.disable.push_back(word);
    return change;
  }
  auto add = [](QStringList& list, QString const& tag) {
    if(!tag.isEmpty() && !list.contains(tag))
      list.push_back(tag);
  };
  // A "-" turns a word over to the other list: "x -y" here enables x and disables y, and "-z" in
  // the removal field enables z. A lone "-" leaves an empty word, which add drops along with
  // duplicates.
  for(QString const& word : tag_words_of(_main->add_tags_field()->string_value())) {
    if(word.startsWith(QLatin1Char('-')))
      add(change.disable, word.mid(1));
    else
      add(change.enable, word);
  }
  for(QString const& word : tag_words_of(_main->remove_tags_field()->string_value())) {
    if(word.startsWith(QLatin1Char('-')))
      add(change.enable, word.mid(1));
    else
      add(change.disable, word);
  }
  return change;
}

void KsTagsEditorController::close_tags_editor(bool save_changes)
{
  if(!is_open())
    return;
  // Closed before the change goes out: applying it may change the
  // collection, which must not commit a second time.
  change_t const change = save_changes ? pending_change() : change_t{};
  KsMessages const edited = std::move(_edited);
  // Asked before hide, because hiding a widget that has the focus takes it away.
  bool const had_focus = _main->isAncestorOf(QApplication::focusWidget());
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  _edited.clear();
  _initial_value.reset();
  _main->hide();
  if(save_changes && !edited.empty())
    change_messages(edited, change.enable, change.disable);
  // The keyboard goes back to the list the editor was opened from.
  if(had_focus) {
    // Each step may give null, in which case the focus stays where hiding left it. If the user was
    // working elsewhere, this is skipped and the focus is not pulled away.
    if(KsMessagesWindowController* const window = messages_window_controller())
      if(KsMessageViewController* const list = window->main_outline_controller())
        if(QWidget* const responder = list->main_responder())
          responder->setFocus(Qt::OtherFocusReason);
  }
}

// Saves without the checks of the toggle, so it neither beeps nor depends on the present
// collection. The close watch relies on this.
void KsTagsEditorController::commit_tags()
{
  if(is_open())
    close_tags_editor(true);
}

void KsTagsEditorController::cancel_tags_editor()
{
  close_tags_editor(false);
}

void KsTagsEditorController::did_change_collection()
{
  // Saves to the messages the editor was opened for, not to the new collection. With the editor
  // closed this does nothing, which also ends the call that a save itself may set off.
  close_tags_editor(true);
}

void KsRegisterTagsEditor(KsViewerRegistry& registry)
{
  registry.add("KsTagsEditor", [](plist::dictionary_t const& node) { return std::make_unique<KsTagsEditorController>(node); });
}
