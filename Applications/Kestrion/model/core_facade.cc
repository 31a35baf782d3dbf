/*
 * Passes the interface's requests to one lazily made core controller and turns the ids that come
 * back into message objects through KsMessagesManager. Structural questions go to the store behind
 * that controller, which must be open by then. A new message starts by converting parameters and
 * message lists to core types; the core's callback later brings an id, which becomes a message or
 * null for the caller's completion. Counts and environment variables sit in function-local statics
 * shared by their accessors: counts are read on first use and dropped by reloadCounts, variables
 * stay until cleared.
 */
#include "core_facade.h"

#include "message.h"
#include "query_text.h"

#include <controller/controller.h>
#include <accounts/imap_account_manager.h>
#include <store/database.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Made on first use, so no other static's construction order matters. The setters and getters at
// the end of the class all work on this one map.
std::map<std::string, std::string>& environment()
{
  static std::map<std::string, std::string> variables;
  return variables;
}

// The optional tells "not read yet" from "read, but no rows": an empty vector is a valid result
// and is not read again.
std::optional<std::vector<KsCount>>& counts_slot()
{
  static std::optional<std::vector<KsCount>> rows;
  return rows;
}

// Gives nothing alike for a file that cannot be opened, text that does not parse and a property
// list whose top level is no dictionary; the caller decides whether that is fatal.
std::optional<plist::dictionary_t> read_plist_dictionary(std::string const& file)
{
  std::ifstream stream(file, std::ios::binary);
  if(!stream)
    return std::nullopt;
  std::stringstream bytes;
  bytes << stream.rdbuf();
  std::optional<plist::any_t> value = plist::try_parse(bytes.str());
  if(!value || value->index() != plist::kind_dictionary)
    return std::nullopt;
  // The kind was checked above, so the get cannot throw; the move spares a copy of the whole
  // dictionary.
  return std::get<plist::dictionary_t>(std::move(*value));
}

// A missing key and a value of another kind both give an empty string, so a row without "color"
// still loads.
QString row_string(plist::dictionary_t const& row, char const* key)
{
  auto const found = row.find(key);
  if(found == row.end() || found->second.index() != plist::kind_string)
    return QString();
  return QString::fromStdString(std::get<std::string>(found->second));
}

// Appends the rows of the file's "counts" whose filters compile.
void append_rows(plist::dictionary_t const& file, std::string const& origin, std::vector<KsCount>& rows)
{
  auto const counts = file.find("counts");
  if(counts == file.end() || counts->second.index() != plist::kind_array)
    return;
  // Rows are only appended, never matched by key: a user row with the key of a shipped one stands
  // beside it and does not replace it.
  for(plist::any_t const& element : std::get<plist::array_t>(counts->second)) {
    if(element.index() != plist::kind_dictionary) {
      std::fprintf(stderr, "Warning: Skipping a count of %s that is no dictionary.\n", origin.c_str());
      continue;
    }
    auto const& row = std::get<plist::dictionary_t>(element);
    KsCount count{ row_string(row, "key"), row_string(row, "title"), row_string(row, "filter"), row_string(row, "color") };
    // The description names title and origin so that a report points at the row. The temporary
    // string lives until the call returns, which keeps its c_str() valid.
    if(!KsQueryText::compiles(count.filter, ("the count “" + count.title.toStdString() + "” of " + origin).c_str()))
      continue;
    rows.push_back(std::move(count));
  }
}

// The shipped file is required and its absence ends the program; the user's file is optional and
// is passed over silently when it cannot be read.
std::vector<KsCount> read_counts()
{
  std::string const shipped = vez::application_t::resources("countMenu.plist");
  // The resource lookup can answer with the "no header value" marker instead of a path, so that is
  // tested before the file is opened.
  std::optional<plist::dictionary_t> bundle = is_no_header_value(shipped) ? std::nullopt : read_plist_dictionary(shipped);
  if(!bundle) {
    std::fprintf(stderr, "Fatal: Unable to read countMenu.plist\n");
    std::abort();
  }
  std::vector<KsCount> rows;
  append_rows(*bundle, "countMenu.plist", rows);
  std::string const user = vez::application_t::support(path::join("Resources", "countMenu.plist"));
  if(std::optional<plist::dictionary_t> own = read_plist_dictionary(user))
    append_rows(*own, user, rows);
  return rows;
}

// One pair per value, in order; a key without values adds none.
reply::parameters_t core_parameters(KsMessageParameters const& parameters)
{
  // A key "to" with two addresses gives two emplace calls under the same key, in list order.
  composition::headers_t headers;
  for(auto const& [key, values] : parameters.values) {
    for(QString const& value : values)
      headers.emplace(key.toStdString(), value.toStdString());
  }
  // The flag alone chooses the core's factory, so whoever fills the parameters from a URL or
  // script must set fromOutside before they get here.
  return parameters.fromOutside ? reply::parameters_t::from_untrusted(headers)
                                : reply::parameters_t::from_application(std::move(headers));
}

} // namespace

ks::controller_t* KsController::controller()
{
  static ks::controller_t* const instance = ks::controller_t::create();
  return instance;
}

void KsController::synchronizeAllAccounts()
{
  controller()->imap_manager()->synchronize("", false, false);
}

void KsController::leaveSleepMode()
{
  ks::controller_t* const core = controller();
  // The list fixes the order, IMAP before SMTP; a manager that is not there is skipped.
  for(auto const& manager : { core->imap_account_manager, core->smtp_account_manager })
    if(manager)
      manager->leave_sleep_mode();
}

std::shared_ptr<database_t> KsController::database()
{
  return controller()->database;
}

database_t& KsController::store()
{
  return *controller()->database;
}

bool KsController::isRootBodyPart(KsMessage const& message)
{
  // The store is asked only about positive ids; zero and negative ones are never roots.
  return message.msgID() > 0 && database()->is_root_body_part(message.msgID());
}

KsMessageRef KsController::rootBodyPart(KsMessage const& message, bool allowEmbedded)
{
  KsMessagesManager& manager = KsMessagesManager::sharedInstance();
  // A root is answered before allowEmbedded is looked at, so the flag matters only for parts below
  // a root. The object comes from the messages manager, not from the argument.
  if(isRootBodyPart(message))
    return manager.messageForMsgID(message.msgID());
  return manager.messageForMsgID(database()->root_msg_id(message.msgID(), allowEmbedded));
}

KsMessages KsController::subPartsOfBodyPart(KsMessage const& message)
{
  return KsMessagesManager::sharedInstance().messagesForUnorderedMsgIDs(
    database()->oracle_manager.get_subpart_ids(message.msgID()));
}

KsMessages KsController::attachmentsForMessage(KsMessage const& message)
{
  return KsMessagesManager::sharedInstance().messagesForUnorderedMsgIDs(database()->attachments(message.msgID()));
}

std::optional<ks::model::message_id_t> KsController::messageID(ks::model::part_id_t part)
{
  // Part 7 becomes message 7 when the store calls it a root; the number stays, only the type
  // changes.
  if(part.value <= 0 || !database()->is_root_body_part(part.value))
    return std::nullopt;
  return ks::model::message_id_t{ part.value };
}

std::vector<KsCount> const& KsController::counts()
{
  // The returned reference points into the slot and dangles after reloadCounts, so do not keep it
  // across a reload.
  std::optional<std::vector<KsCount>>& rows = counts_slot();
  if(!rows)
    rows = read_counts();
  return *rows;
}

void KsController::reloadCounts()
{
  counts_slot().reset();
}

void KsController::newMessageWithParameters(KsMessageParameters const& parameters, KsMessageRef const& primary,
  QString const& source, MessageCompletion completion)
{
  // Without a primary message the core is given -1 in place of an id.
  controller()->construct_new_mailto_message(database::temporary, core_parameters(parameters), false,
    source.toStdString(), primary ? primary->msgID() : -1, [completion = std::move(completion)](int32_t id) {
      // Without any identity the core makes nothing and says -1.
      if(completion)
        completion(id > 0 ? KsMessagesManager::sharedInstance().messageForMsgID(id) : nullptr);
    });
}

// Joins the flags of the type with those of the embedding strategy: replyList under "always" gives
// kReplyList | kEmbedHTML. Redirection returns 0 early, as embedding plays no part in it.
std::optional<uint32_t> KsController::replyOptions(KsMessageType type)
{
  uint32_t own = 0;
  switch(type) {
  case KsMessageType::replyAll: own = reply::kReplyAll; break;
  case KsMessageType::replySender: own = reply::kReplySender; break;
  case KsMessageType::replyList: own = reply::kReplyList; break;
  case KsMessageType::replyWithParameters: own = reply::kIgnoreSelection | reply::kReplySender; break;
  case KsMessageType::forward: own = 0; break;
  case KsMessageType::forwardAsAttachment: own = reply::kForwardAsAttachment; break;
  case KsMessageType::forwardVariant: own = reply::kForwardAsAttachmentAlt; break;
  case KsMessageType::redirect: return 0;
  default: return std::nullopt;
  }
  std::string const strategy = vez::defaults::get_string("KsHTMLEmbeddingStrategy").value_or(std::string());
  uint32_t embedding = 0;
  // An unset or unknown strategy matches no branch and adds no flag. "forwarding" embeds for plain
  // forward only; replies and both attachment kinds get nothing from it.
  if(strategy == "always")
    embedding = reply::kEmbedHTML;
  else if(strategy == "heuristic")
    embedding = reply::kEmbedHTML | reply::kEmbedHTMLHeuristic;
  else if(strategy == "forwarding")
    embedding = type == KsMessageType::forward ? reply::kEmbedHTML : 0;
  return own | embedding;
}

// Checks the type first, so an unknown one returns before the core is touched. Otherwise ids,
// options and one shared callback go to the core call that fits the type.
void KsController::newMessageBasedOnBodyParts(KsMessages const& messages, KsMessageType type,
  KsMessageParameters const* parameters, MessageCompletion completion)
{
  std::optional<uint32_t> const options = replyOptions(type);
  if(!options)
    return;
  std::vector<int32_t> const ids = make_vector(messages);
  auto done = [completion = std::move(completion)](int32_t id) {
    if(completion)
      completion(id > 0 ? KsMessagesManager::sharedInstance().messageForMsgID(id) : nullptr);
  };
  ks::controller_t* const core = controller();
  switch(type) {
  case KsMessageType::replyWithParameters: {
    // A null parameters pointer counts as an empty set of parameters, so the core still receives a
    // parameters object here, unlike the other replies.
    KsMessageParameters const none;
    core->construct_reply_to_messages(ids, *options, core_parameters(parameters ? *parameters : none), done);
    break;
  }
  case KsMessageType::replyAll:
  case KsMessageType::replySender:
  case KsMessageType::replyList:
    core->construct_reply_to_messages(ids, *options, std::nullopt, done);
    break;
  case KsMessageType::forward:
  case KsMessageType::forwardAsAttachment:
  case KsMessageType::forwardVariant:
    core->construct_forwarding_of_messages(ids, *options, no_header_value, done);
    break;
  case KsMessageType::redirect:
    // Only the first message is redirected. Null entries were dropped from ids, so a list holding
    // nothing else also ends here.
    if(!ids.empty())
      core->construct_redirection_of_message(ids.front(), no_header_value, done);
    break;
  }
}

void KsController::resetMessages(KsMessages const& messages)
{
  controller()->reset_messages(make_set(messages));
}

plist::dictionary_t KsController::registeredDefaults()
{
  // Only supplies the value; until it is registered, replyOptions sees no strategy and embeds
  // nothing.
  return { { "KsHTMLEmbeddingStrategy", std::string("heuristic") } };
}

void KsController::setValueForEnvironmentVariable(QString const& value, QString const& name)
{
  // A second value for the same name overwrites the first. An empty value still makes an entry, so
  // hasEnvironmentVariables then says true.
  environment()[name.toStdString()] = value.toStdString();
}

void KsController::clearEnvironmentVariables()
{
  environment().clear();
}

bool KsController::hasEnvironmentVariables()
{
  return !environment().empty();
}

std::map<std::string, std::string> const& KsController::environmentVariables()
{
  // This is the live map, not a snapshot: later sets and clears show through the reference.
  return environment();
}

// Messages 5, null, 3, 5 give 5, 3, 5 here and 3, 5 from make_set.
std::vector<int32_t> make_vector(KsMessages const& messages)
{
  std::vector<int32_t> ids;
  ids.reserve(messages.size());
  for(KsMessageRef const& message : messages)
    if(message)
      ids.push_back(message->msgID());
  return ids;
}

id_set_t make_set(KsMessages const& messages)
{
  std::vector<int32_t> const ids = make_vector(messages);
  return id_set_t(ids.begin(), ids.end());
}

KsMessages KsMsgIDsWrapper::bodyParts() const
{
  return KsMessagesManager::sharedInstance().messagesForMsgIDs(_msg_ids);
}
