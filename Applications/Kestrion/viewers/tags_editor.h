#pragma once
// The tags editor: a strip a window layout places beside the message list
// (viewer type "KsTagsEditor"), hidden until the user asks to edit tags.
// For one message it shows one token field with the message's tags, edited
// freely; for several, two fields side by side, "Tags to be added" and
// "Tags to be removed", where a word starting with "-" asks for the
// opposite change. Committing hands the difference to the window as one
// undoable group of tag changes ("Change Tag", "Change Tags").
//
// The messages it edits are its collection (the selection of the viewers it
// names as sources), taken when it opens; a change of that selection while
// it is open commits the edit for the messages it was opened on. Return in
// a field commits and closes, Escape closes without a change, and the
// window's "toggleTagsEditor:" opens it or commits and closes it; closing
// the window commits an open edit.
//
// Tokens hold keywords and show their tag's name; a typed tag name becomes
// its tag's keyword, any other word is taken as a keyword as it is.
//
// Main thread only.
#include "message_view_controller.h"

#include <model/ids.h>

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class KsViewerRegistry;
class QSplitter;
class VezTokenField;

// The editor's strip: the single field, or the two fields side by side.
class KsTagsMainView : public QWidget {
public:
  KsTagsMainView();
  VezTokenField* tags_field() const { return _tags; }
  VezTokenField* add_tags_field() const { return _add; }
  VezTokenField* remove_tags_field() const { return _remove; }
  QWidget* tags_split_view() const { return _split; }
  // One field for one message, two for several.
  void show_fields(bool several);
  QSize sizeHint() const override;

private:
  VezTokenField* _tags;
  VezTokenField* _add;
  VezTokenField* _remove;
  QWidget* _split;
};

// A token field for tags: completion from the tag list, tags shown by name.
void KsSetUpTagsTokenField(VezTokenField& field);

class KsTagsEditorController : public KsMessageViewController {
public:
  explicit KsTagsEditorController(plist::dictionary_t settings);
  ~KsTagsEditorController() override;

  void load_view() override;
  bool selection_possible() const override { return false; }
  void add_key_views(std::vector<QWidget*>& views) override;
  void did_change_collection() override;

  KsTagsMainView* main_view() const { return _main; }
  bool is_open() const;
  KsMessages const& edited_messages() const { return _edited; }

  bool can_toggle_tags_editor() const;
  // Opens, or commits and closes; beeps when it cannot.
  void toggle_tags_editor();
  void open_tags_editor();
  void close_tags_editor(bool save_changes);
  void commit_tags();
  void cancel_tags_editor();

  // The tags to enable and disable that a commit applies (the words of the
  // fields as the editor reads them); exposed for tests.
  struct change_t {
    QStringList enable;
    QStringList disable;
  };
  change_t pending_change() const;

private:
  void make_room_in_split();

  QPointer<KsTagsMainView> _main;
  std::unique_ptr<QObject> _close_watch;
  KsMessages _edited;
  std::optional<QString> _initial_value;
};

void KsRegisterTagsEditor(KsViewerRegistry& registry);
