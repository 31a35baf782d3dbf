/*
 * Registers on a selection viewer the commands that take a keyword or a mailbox as their argument.
 * Each handler reads the argument's text when it runs and hands it to the viewer's flag commands
 * or to KsMessageAttachmentCommands. The mailbox moves share one handler, built per table entry,
 * that stops at a missing mailbox or an empty selection.
 */
#include "message_argument_commands.h"

#include "message_attachment_commands.h"
#include "message_flag_commands.h"
#include "message_selection_controller.h"

#include <toolkit/command_router.h>

#include <cstdio>
#include <string>

namespace KsMessageArgumentCommands {
namespace {

// The mailbox a move names; nothing, with a warning, when it names none.
std::optional<QString> mailbox_argument(std::string const& name, VezCommandArgument const& argument)
{
  std::optional<QString> const text = argument.text();
  // An empty text counts as missing, so a binding with "" warns like one with no argument.
  if(!text || text->isEmpty()) {
    std::fprintf(stderr, "Warning: The %s selector requires an argument.\n", name.c_str());
    return std::nullopt;
  }
  return text;
}

} // namespace

void register_commands(KsMessageSelectionViewController& viewer)
{
  // The handlers keep this plain pointer, so the viewer must still exist whenever one of them
  // runs.
  KsMessageSelectionViewController* const self = &viewer;
  // Enabled like the tag menus; each checks the selection again itself.
  auto const flag_capable = [self] { return self->flag_commands().can_toggle_flag(); };
  viewer.register_command("toggleTag:", [self](VezCommandArgument const& argument) {
    self->flag_commands().toggle_tag(argument.text().value_or(QString()));
  }, flag_capable);
  // Registered without an enabling check, unlike "toggleTag:"; a missing argument is passed on as
  // a null QString.
  viewer.register_command("internalSetTag:", [self](VezCommandArgument const& argument) {
    self->flag_commands().internal_set_tag(argument.text().value_or(QString()));
  });
  viewer.register_command("removeTag:", [self](VezCommandArgument const& argument) {
    self->flag_commands().remove_tag(argument.text().value_or(QString()));
  });

  // Pairs a command name with a plain function; entries must share this signature to go through
  // the loop below.
  struct move_t {
    char const* name;
    void (*move)(KsMessageSelectionViewController&, QString const&);
  };
  static move_t const moves[] = {
    // The list and the single-message window answer
    // "moveSelectedMessagesToStandardMailbox:" with moves of their own.
    { "internalMoveSelectedMessagesToStandardMailbox:", KsMessageAttachmentCommands::move_to_standard_mailbox },
    { "copySelectedMessagesToStandardMailbox:", KsMessageAttachmentCommands::copy_to_standard_mailbox },
    { "moveThreadsOfSelectedMessagesToStandardMailbox:", KsMessageAttachmentCommands::move_threads_to_standard_mailbox },
    { "moveParentsOfSelectedMessagesToStandardMailbox:", KsMessageAttachmentCommands::move_parents_to_standard_mailbox },
  };
  for(move_t const& entry : moves) {
    std::string const name = entry.name;
    auto const move = entry.move;
    viewer.register_command(name, [self, name, move](VezCommandArgument const& argument) {
      // The argument is read before the selection is counted, so a binding without a mailbox warns
      // even when nothing is selected.
      if(std::optional<QString> const mailbox = mailbox_argument(name, argument); mailbox && self->number_of_selected_body_parts() > 0)
        move(*self, *mailbox);
    });
  }
  // The drafts go without a mailbox too: then what they answer stays.
  viewer.register_command("sendAndMoveParentsOfSelectedMessagesToMailbox:", [self](VezCommandArgument const& argument) {
    KsMessageAttachmentCommands::send_and_move_parents(*self, argument.text().value_or(QString()));
  });
}

} // namespace KsMessageArgumentCommands
