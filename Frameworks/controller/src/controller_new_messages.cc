// New drafts from parameters (mailto URLs, scripts, rules) and from a stored
// message (edit as new), with the choices the controller makes for them:
// the sending identity and its From, the Drafts mailbox, flags, signature,
// security and stylesheet. The composition framework builds the message.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/message_values.h>
#include <controller/storable_message.h>

#include <accounts/imap_account_manager.h>
#include <composition/construct_reply.h>
#include <composition/copies.h>
#include <composition/message_history.h>
#include <composition/new_message_defaults.h>
#include <composition/signatures.h>
#include <composition/store_history.h>
#include <bundles/index.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/tags_keyword.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_path.h>
#include <VezMIME/generate.h>
#include <VezMIME/header_quoting.h>
#include <VezMIME/mailto.h>
#include <foundation/abort_log.h>
#include <foundation/application.h>
#include <foundation/format_string.h>
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <foundation/uuid.h>

#include <cstdio>

namespace ks {

namespace {

using identity_t = identities_manager_t::identity_t;

constexpr char draft_flags[] = "\\Draft \\Seen";

bool tracing()
{
  // Either preference alone turns the tracing on.
  return vez::defaults::get_bool("KsDebugSend") || vez::defaults::get_bool("KsDebugDerivedIdentity");
}

// Every value of a field path over the part's headers ("to.split.address").
void append_header_values(body_part_t const& part, char const* path, std::vector<std::string>& out)
{
  part.get_header_bodies(string_to_field_path(path), out);
}

// "#flags" of a new draft: \Draft and \Seen first, then the caller's other
// keywords in their order, each made a legal keyword.
std::string draft_flags_with(std::string const& requested)
{
  std::vector<std::string> extra;
  if(has_header_value(requested))
  {
    for(std::string const& word : text::split(requested, " "))
    {
      // Words are compared after they were made legal, so a requested \Draft or \Seen is not added
      // a second time and a word that comes out empty is dropped. If atomizing leaves the words as
      // they are, "$A \Seen $B" ends as "\Draft \Seen $A $B".
      std::string const keyword = tags::keyword_atomize(word);
      if(!keyword.empty() && keyword != "\\Draft" && keyword != "\\Seen")
        extra.push_back(keyword);
    }
  }
  std::string flags = draft_flags;
  if(!extra.empty())
    flags += " " + text::join(extra, " ");
  return flags;
}

} // namespace

// Builds the header set a draft starts from, holding just "from". With a name and an address the
// value is the quoted name followed by the address in angle brackets, with an address alone it is
// the bare address, and with neither it is the text "(no known identities)". Callers add their
// other headers to the result.
composition::headers_t parameters_for_from(std::string const& name, std::string const& address)
{
  // Only what is there is defined: the format falls back on undefined names.
  format_string::variable_map_t variables;
  if(has_header_value(address) && !address.empty())
    variables["address"] = address;
  // The name goes through header quoting because it becomes part of a header that is parsed again:
  // a comma in a bare display name would otherwise read as the end of one address.
  if(has_header_value(name) && !name.empty())
    variables["name"] = header::quote_string(name, header::display_name_characters);
  std::string const from =
    format_string::expand("${name:?${name} <${address}>:${address:(no known identities)}}", variables);
  return { { "from", from } };
}

// --- identity ----------------------------------------------------------------

std::string controller_t::drafts_mailbox_of_identity(identity_t const* identity)
{
  KS_MAIN_THREAD_ONLY();
  imap_account_manager_t* const accounts = imap_manager();
  std::string drafts;
  // With an identity, the Drafts mailbox is looked up for that identity's own server. Failure
  // there is only warned about, not replaced by another account's mailbox, so the result can be
  // empty or the no-value marker.
  if(identity)
  {
    std::string server_url;
    plist::get_key_path(*identity, "serverURL", server_url);
    if(!server_url.empty() && accounts)
      drafts = accounts->get_standard_mailbox(server_url, "drafts");
    if(drafts.empty() || is_no_header_value(drafts))
      std::fprintf(stderr, "Warning: Unable to locate drafts mailbox for identity with serverURL: '%s'\n", server_url.c_str());
  }
  else
  {
    drafts = accounts ? accounts->get_standard_mailbox("drafts") : std::string(no_header_value);
  }
  // The lookup can name a mailbox that does not exist yet. It is created here, so that a draft
  // stored under this URL has a mailbox to lie in.
  if(accounts && !drafts.empty() && has_header_value(drafts) && !accounts->exists_mailbox(drafts, false))
    accounts->create_mailbox(drafts, true);
  return drafts;
}

// Collects what the parent messages reveal about the user's own address and lets the identities
// manager choose from it. The set of own addresses is overwritten, the recipients are appended to,
// and name and address are filled by the final lookup.
identity_t const* controller_t::derive_identity(std::vector<body_part_t*> const& parents,
  ks::flat_set<std::string>& own_addresses, std::vector<std::string>& recipients, std::string& name, std::string& address)
{
  KS_MAIN_THREAD_ONLY();
  identities_manager_t& identities = *identities_manager;
  own_addresses = identities.get_all_addresses();
  auto const is_identity = [&](std::string const& candidate) { return identities.is_identity(candidate); };
  std::vector<std::string> delivery;
  for(body_part_t const* parent : parents)
  {
    std::vector<std::string> const found = parent->get_delivery_headers(is_identity);
    delivery.insert(delivery.end(), found.begin(), found.end());
  }
  // The caller may pass in recipients of its own. Only the entries appended below are tested for
  // retired identities: with two on entry and three found, the loop checks indices 2 to 4, while
  // the identity lookup at the end still sees all five.
  std::size_t const first_new = recipients.size();
  // The path is the outer loop, so the To addresses of all parents come before the first Cc
  // address, and Bcc comes last.
  for(char const* path : { "to.split.address", "cc.split.address", "bcc.split.address" })
  {
    for(body_part_t const* parent : parents)
      append_header_values(*parent, path, recipients);
  }
  for(std::size_t i = first_new; i < recipients.size(); ++i)
  {
    // The own addresses are kept in lower case, as they are compared.
    if(identities.is_retired_identity(recipients[i]))
      own_addresses.insert(text::lowercase(recipients[i]));
  }
  std::vector<std::string> sources;
  for(body_part_t const* parent : parents)
  {
    int32_t const id = parent->get_id();
    // A parent without a stored "#source" adds nothing to the sources, so they need not match the
    // parents one to one.
    if(database->exists_header(id, "#source"))
      sources.push_back(database->get_header_string(id, "#source"));
  }
  return identities.identity_for_addresses(delivery, recipients, sources, name, address);
}

// --- stylesheet and availability ---------------------------------------------

std::string controller_t::stylesheet_for_signature_uuid(std::string const& signature_uuid)
{
  KS_MAIN_THREAD_ONLY();
  std::string const theme = get_signatures_manager()->stylesheet_for_uuid(signature_uuid);
  // The text is checked before a UUID is built from it in the lookup below. An empty result stands
  // for "no stylesheet" in each failing case: no theme, a malformed UUID, an unknown item, an item
  // that is not a theme, or a theme without "css".
  if(!has_header_value(theme) || !vez::uuid_t::is_valid(theme))
    return std::string();
  bundles::item_ptr const item = bundles::lookup(vez::uuid_t(theme));
  std::string css;
  if(!item || item->kind() != bundles::kItemTypeTheme || !plist::get_key_path(item->plist(), "css", css))
    return std::string();
  return css;
}

// Tells whether a draft could get a sender and a mailbox at all. The construct methods below
// dereference identities_manager without testing it, so it has to exist before they are called.
bool controller_t::can_create_new_messages()
{
  KS_MAIN_THREAD_ONLY();
  imap_account_manager_t* const accounts = imap_manager();
  if(is_rebuilding() || !accounts || accounts->accounts.empty() || !identities_manager)
    return false;
  // The address list is a cache. It must be refreshed before it is read, or the answer would
  // reflect identities as they were before the last change.
  if(identities_manager->caches_need_update)
    identities_manager->update_caches();
  return !identities_manager->all_addresses.empty();
}

// --- from parameters ---------------------------------------------------------

void controller_t::construct_new_mailto_message(uint32_t add_options, reply::parameters_t parameters,
  new_message_completion_t completion)
{
  KS_MAIN_THREAD_ONLY();
  // A hint id of -1 means no hint message and an empty source hint means none. With mailto false,
  // signature setup always runs, even if the parameters already hold a body.
  construct_new_mailto_message(add_options, std::move(parameters), false, std::string(), -1, std::move(completion));
}

// Gathers clues about the sender, picks an identity, completes the headers and hands them to the
// composition framework, whose result store_new_message() puts into the store. The steps depend on
// their order: the identity decides From and Drafts, the signature decides the stylesheet, and the
// security setup must precede the caller's own security choice. The completion gets the new
// message's id, or -1 on failure, and may run after this method has returned.
void controller_t::construct_new_mailto_message(uint32_t add_options, reply::parameters_t request, bool mailto,
  std::string const& source_hint, int32_t hint_id, new_message_completion_t completion)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("Construct new message");
  bool const trace = tracing();
  composition::headers_t const& given = request.headers();
  if(vez::defaults::get_bool("KsDebugSourceBug"))
  {
    std::fputs("construct_new_mailto_message\n", stderr);
    for(auto const& [key, value] : given)
      std::fprintf(stderr, " %s: %s\n", key.c_str(), value.c_str());
  }
  if(hint_id != -1 && vez::invariant_mode_enabled() && !database->is_root_body_part(hint_id))
    log_abort("A hint message must exist as a root body part");

  identities_manager_t& identities = *identities_manager;

  // What the identity rules look at.
  std::vector<std::string> sources;
  std::vector<std::string> recipients;
  std::vector<std::string> delivery;
  if(hint_id != -1)
    sources.push_back(database->get_header_string(hint_id, "#source"));
  if(!source_hint.empty())
    sources.push_back(source_hint);
  for(auto const& [key, value] : given)
  {
    // The To path is used to parse Cc and Bcc values as well, since only the address inside the
    // value matters here. Keys are compared exactly, so they have to be in lower case.
    if(key == "to" || key == "cc" || key == "bcc")
      recipients.push_back(composition::field_value("to.split.address", value));
  }
  if(hint_id != -1)
  {
    if(std::shared_ptr<body_part_t> const hint = database->body_part_ptr_for_msg(hint_id, false))
      delivery = hint->get_delivery_headers([&](std::string const& address) { return identities.is_identity(address); });
  }

  // Without any clue, the newest sent message that starts a conversation
  // says whom the user writes to.
  if(sources.empty() && recipients.empty() && delivery.empty() && hint_id == -1 &&
     !vez::defaults::get_bool("KsDeriveFromLastSentMessageDisabled"))
  {
    if(query::query_t* const sent = database->query_manager.query_for_query_string("$Sent.filter(in-reply-to !exists)"))
    {
      std::vector<int32_t> const by_date = database->sort(sent->current_set());
      if(!by_date.empty())
      {
        // The sent message now takes the place of the hint. Besides lending its recipients to the
        // identity rules, it is also the message whose List-Post header is consulted further down.
        hint_id = by_date.back();
        if(std::shared_ptr<body_part_t> const last = database->body_part_ptr_for_msg(hint_id, false))
        {
          append_header_values(*last, "to.split.address", recipients);
          append_header_values(*last, "cc.split.address", recipients);
        }
        if(trace)
        {
          std::fprintf(stderr, "Deriving sender based on last sent non-reply (%d)\n", hint_id);
          for(std::string const& recipient : recipients)
            std::fprintf(stderr, " %s\n", recipient.c_str());
        }
      }
    }
  }

  if(trace)
    std::fputs("Finding identity for new message\n", stderr);
  identity_t const* identity = nullptr;
  std::string name;
  std::string address;
  // The identity rules run from strongest to weakest, each one only if those before it found
  // nothing: the default account, then the recipients, then delivery addresses and sources
  // together. A From given by the caller is looked at last and overrides them all.
  if(std::string const account = vez::defaults::get_string("KsDefaultAccount").value_or(std::string()); !account.empty())
  {
    identity = identities.default_identity_for_source(account, name, address);
    if(identity)
    {
      // Dropping the hint also switches off the List-Post lookup below, since that needs a hint
      // id.
      hint_id = -1;
      if(trace)
        std::fprintf(stderr, " Based on default account (%s): %s/%s\n", account.c_str(), name.c_str(), address.c_str());
    }
    else
    {
      // Not fatal: identity is still null, so the rules that follow get their turn.
      std::fprintf(stderr, "Warning: The default account no longer exists (%s)\n", account.c_str());
    }
  }
  if(!identity && !recipients.empty())
  {
    std::string from;
    identity = identities.identity_for_recipients(recipients, from);
    if(identity)
    {
      name = composition::field_value("from.name", from);
      address = composition::field_value("from.address", from);
      if(trace)
        std::fprintf(stderr, " Based on recipients: %s/%s\n", name.c_str(), address.c_str());
    }
  }
  if(!identity)
  {
    // This lookup writes name and address itself, whereas the one by recipients returns a whole
    // From string that has to be taken apart.
    identity = identities.identity_for_addresses(delivery, recipients, sources, name, address);
    if(identity && trace)
      std::fprintf(stderr, " Based on other headers: %s/%s\n", name.c_str(), address.c_str());
  }

  // The caller may fix the sender; a bcc of its own replaces the default one.
  bool derive_identity_mark = true;
  bool derive_bcc_mark = true;
  for(auto const& [key, value] : given)
  {
    if(key == "from")
    {
      std::string from;
      // A From that matches no identity changes nothing: the identity found above stays, and so
      // does the mark that lets the sender be derived later. The given value is not copied into
      // the draft either.
      if(identity_t const* chosen = identities.identity_for_from_string(value, from))
      {
        identity = chosen;
        name = composition::field_value("from.name", from);
        address = composition::field_value("from.address", from);
        derive_identity_mark = false;
        if(trace)
          std::fprintf(stderr, " Based on mailto parameters: %s/%s\n", name.c_str(), address.c_str());
      }
    }
    else if(key == "bcc")
    {
      // The key alone counts, so even an empty bcc keeps the default one from being derived.
      derive_bcc_mark = false;
    }
  }

  if(!identity)
  {
    // No sender can be chosen: nothing is stored that would go out as
    // "(no known identities)".
    std::fputs("Warning: No identity exists to send a new message from; none was created.\n", stderr);
    if(completion)
      completion(-1);
    return;
  }

  composition::headers_t parameters = parameters_for_from(name, address);
  // The security wishes are set aside here and applied only after the security setup has run.
  std::string const security = composition::first_value(given, "#security");
  std::string const security_protocol = composition::first_value(given, "#security-protocol");
  for(auto const& [key, value] : given)
  {
    // From is already in the parameters, built from the chosen identity. The two security keys are
    // held back so that the setup below does not take the caller's wish for its own result.
    if(key != "from" && key != "#security" && key != "#security-protocol")
      parameters.emplace(key, value);
  }

  // A message started from a mailing-list message goes to the list unless
  // the caller addressed it.
  if(vez::defaults::get_bool("KsListPostLookupEnabled") && hint_id != -1 && database->exists_header(hint_id, "list-post"))
  {
    std::string const list = database->get_header_string(hint_id, "list-post.split.mailto");
    if(has_header_value(list) && !list.empty())
    {
      for(auto const& [key, value] : mailto::parse_mailto(list, false))
      {
        // What the caller gave wins over the list's mailto value key by key. From is present at
        // this point in any case, so a list cannot change the sender.
        if(!parameters.count(key))
          parameters.emplace(key, value);
      }
    }
  }

  // The flags are read from the merged parameters and then replaced as a whole, so the draft has
  // one "#flags" value that begins with \Draft and \Seen, whatever was requested.
  std::string const flags = draft_flags_with(composition::first_value(parameters, "#flags"));
  replace_all(parameters, "#flags", flags);

  std::string const drafts = drafts_mailbox_of_identity(identity);
  parameters.emplace("#source", drafts);

  composition::store_history_t history(*database);
  signatures::manager_t& signatures = *get_signatures_manager();
  // Setup is skipped in one case only: a mailto request that brings its own body and names no
  // signature. Its text then stays as it was given.
  if(!mailto || !parameters.count("body") || parameters.count("#signature-uuid"))
    signatures.setup_signature(parameters, composition::kNewMessage, -1, history);
  // Signature text passed in directly is registered as a temporary signature, because the rest of
  // the code refers to signatures by UUID. A UUID already present, from the caller or from the
  // setup above, takes precedence over the text.
  if(parameters.count(mailto::signature_key) && !parameters.count("#signature-uuid"))
  {
    std::string const uuid = signatures.add_temporary_signature(composition::first_value(parameters, mailto::signature_key));
    parameters.emplace("#signature-uuid", uuid);
  }

  // The caller's choice wins only where signing or encryption is possible at
  // all: a request to encrypt never reaches a message no protocol can sign.
  security::setup(history, parameters, composition::kNewMessage, -1);
  for(auto const& [key, value] : { std::pair{ "#security", security }, std::pair{ "#security-protocol", security_protocol } })
  {
    // The presence of the key after the setup is the test for whether security is possible. If the
    // setup left "#security" out, the caller's value for it is dropped; if it is there, a
    // non-empty value from the caller replaces it.
    if(parameters.count(key) && has_header_value(value) && !value.empty())
      replace_all(parameters, key, value);
  }

  // This has to follow both signature steps, as either can be the one that sets the UUID.
  std::string const stylesheet = stylesheet_for_signature_uuid(composition::first_value(parameters, "#signature-uuid"));

  // The parameters are moved away here, so nothing below may read them.
  reply::parameters_t assembled = reply::parameters_t::from_application(std::move(parameters));
  std::set<std::string> own;
  for(std::string const& own_address : identities.get_all_addresses())
    own.insert(own_address);
  // The draft carries its own copies of the strings and marks, since the locals of this method may
  // be gone when the composition finishes.
  new_draft_t draft{ add_options, drafts, name, address, trace, derive_identity_mark, derive_bcc_mark };
  // The composition may finish after this returns; a controller gone by
  // then stores nothing.
  std::weak_ptr<controller_t> const weak = weak_from_this();
  // The first argument, the list of parent messages, is empty: the reply machinery builds a
  // message that answers nothing.
  reply::construct_reply({ }, assembled, own, reply::options(0), scripts_manager.get(), stylesheet,
    [weak, draft = std::move(draft), completion = std::move(completion)](std::shared_ptr<body_part_t> const& message) {
      // If the controller is gone, the completion is not called either.
      if(std::shared_ptr<controller_t> const self = weak.lock())
        self->store_new_message(message, draft, completion);
    });
}

void controller_t::store_new_message(std::shared_ptr<body_part_t> const& message, new_draft_t const& draft,
  new_message_completion_t const& completion)
{
  if(draft.trace)
  {
    std::fprintf(stderr, "Created new message in mailbox: %s\n", draft.drafts.c_str());
    std::fprintf(stderr, " From name: %s\n", draft.name.c_str());
    std::fprintf(stderr, " From email: %s\n", draft.address.c_str());
  }
  // A composition that produced no message is given the id 0, so it takes the same path as a
  // failed add: nothing is marked and the completion gets -1.
  int32_t const id = message ? database->add_message(storable_message(message), draft.add_options) : 0;
  if(id <= 0)
  {
    if(completion)
      completion(-1);
    return;
  }
  {
    // The inner block ends the coalescing scope before the completion runs, so the completion is
    // not called inside it and finds both marks set.
    database::coalesce_t const scope(*database, "construct_new_mailto_message");
    // The mark is left out when the caller's From matched an identity, so that a later change of
    // recipients does not count as a reason to replace a chosen sender. The preference turns it
    // off for all new drafts.
    if(draft.derive_identity && !vez::defaults::get_bool("KsNeverDeriveSenderBasedOnRecipient"))
      database->set_header(id, "#derive-identity", "yes");
    if(draft.derive_bcc)
      database->set_header(id, "#derive-bcc", "yes");
  }
  if(completion)
    completion(id);
}

// --- edit as new message -------------------------------------------------------

void controller_t::construct_new_message_based_on_message(body_part_t& template_message, int32_t template_id,
  new_message_completion_t completion)
{
  KS_MAIN_THREAD_ONLY();
  identities_manager_t& identities = *identities_manager;
  std::vector<std::string> senders;
  // The senders of the template go where recipients are otherwise passed to the identity lookup:
  // the identity that sent the template is the one that should send the copy.
  append_header_values(template_message, "from.address", senders);
  std::string name;
  std::string address;
  identity_t const* const identity = identities.identity_for_addresses({ }, senders,
    { database->get_header_string(template_id, "#source") }, name, address);
  // A null identity is allowed here and leads to the general Drafts mailbox instead of one on a
  // certain server.
  std::string const drafts = drafts_mailbox_of_identity(identity);
  // Sent from an alias of the identity: the copy keeps the alias. Only a
  // sender that bears the identity's name is one: a From without a name is
  // anybody's (most mail of other people comes so).
  std::string const template_name = template_message.get_header("from.name", no_header_value);
  // If the identity is named "Support" and the template came from "Support" under another address,
  // the copy uses that other address. A template from "Sales" leaves the identity's address in
  // place. The names must match exactly.
  if(has_header_value(template_name) && !template_name.empty() && template_name == name)
    address = template_message.get_header("from.address", address);

  composition::headers_t parameters = parameters_for_from(name, address);
  // The flags start afresh: keywords of the template are not carried over to the copy.
  parameters.emplace("#flags", draft_flags);
  parameters.emplace("#source", drafts);
  composition::store_history_t history(*database);
  security::setup(history, parameters, composition::kNewMessage, -1);
  bool const edited = template_message.edit_mode;
  for(char const* key : { "#signature-uuid", "#posting-style", "#markup", "#send-later-string" })
  {
    // A template in edit mode can hold choices the store does not have yet, so its own headers are
    // read. Otherwise the stored values of the template are used.
    std::string const value = edited ? template_message.get_header(key, no_header_value)
                                     : database->get_header_string(template_id, key);
    if(has_header_value(value))
      parameters.emplace(key, value);
  }
  // Without a recorded "#markup", the body itself can still show that it is markdown. A value
  // copied by the loop above is not overridden.
  if(!parameters.count("#markup") && template_message.markup() == "markdown")
    parameters.emplace("#markup", "markdown");
  // The loop above has to come first, since it brings over the signature UUID that selects the
  // stylesheet.
  std::string const stylesheet = stylesheet_for_signature_uuid(composition::first_value(parameters, "#signature-uuid"));

  std::weak_ptr<controller_t> const weak = weak_from_this();
  reply::construct_copy_based_on_message(template_message, parameters, scripts_manager.get(), stylesheet,
    [weak, completion = std::move(completion)](std::shared_ptr<body_part_t> const& message) {
      std::shared_ptr<controller_t> const self = weak.lock();
      if(!self)
        return;
      // The copy is added as a temporary message, unlike new drafts, whose add options come from
      // the caller. It also gets neither of the marks for deriving identity or bcc.
      int32_t const id = message ? self->database->add_message(storable_message(message), database::temporary) : 0;
      if(completion)
        completion(id > 0 ? id : -1);
    });
}

} // namespace ks
