// The dictionary form of a mailbox node: reading a shipped, account-layer or
// saved dictionary amended by the user's delta, and writing the full form
// (smart mailboxes) and the delta form (every other node). Keys this
// program does not know are kept as read and written back unchanged, so a
// file written by a later version loses nothing here. A dictionary that
// cannot be a node is reported and skipped; loading goes on.
#include "mailbox.h"

#include "mailbox_uuids.h"

#include <QtCore/QUuid>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// The keys of the form, in the order the full form lists them.
std::set<std::string> const known_keys{ "uuid", "name", "parentUUID", "query", "set", "filter", "conditions",
  "filterEnabled", "countKey", "sortOrder", "includeSubmailboxes", "includeSubmailboxMessages", "color", "fontStyle",
  "useColorInMessageList", "symbol", "imagePath", "isAutoShownAccount", "showAccounts", "showSingleChild", "rules",
  "defaultState", "mailboxes", "partitioningFormatString", "partitioningHeader", "clearKeys", "previousUUID",
  "parent_uuid", "mailbox_type" };

// Keys a delta never lists for clearing: the full form does not write them
// (and "parentUUID" is taken out of every delta).
std::set<std::string> const never_cleared{ "defaultState", "isAutoShownAccount", "mailboxes", "parent_uuid",
  "mailbox_type", "parentUUID" };

// The pointer leads into the dictionary itself and is good only while that entry stays in place.
plist::any_t const* find(plist::dictionary_t const& dictionary, char const* key)
{
  auto const found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : &found->second;
}

// The typed reading of the settings files: numbers by value, and "yes",
// "1", "true" and ":true" as true.
bool bool_value(plist::any_t const& value)
{
  switch(value.index()) {
  case plist::kind_boolean: return std::get<bool>(value);
  case plist::kind_integer: return std::get<int32_t>(value) != 0;
  case plist::kind_large_integer: return std::get<uint64_t>(value) != 0;
  case plist::kind_string: {
    std::string const& text = std::get<std::string>(value);
    return text == "yes" || text == "1" || text == "true" || text == ":true";
  }
  default: return false;
  }
}

// An absent key reads as false. Where absent and false must differ, as for "filterEnabled", the
// caller uses find() and bool_value() instead.
bool bool_for_key(plist::dictionary_t const& dictionary, char const* key)
{
  plist::any_t const* const value = find(dictionary, key);
  return value && bool_value(*value);
}

// Absent and not a text give the same result, so callers that must keep a wrongly typed value ask
// wrong_type() first.
std::optional<QString> string_for_key(plist::dictionary_t const& dictionary, char const* key)
{
  plist::any_t const* const value = find(dictionary, key);
  if(!value || value->index() != plist::kind_string)
    return std::nullopt;
  return QString::fromStdString(std::get<std::string>(*value));
}

// A known key whose value has another type than the form's: reported, and
// kept as read so that writing the node gives it back.
bool wrong_type(plist::dictionary_t const& dictionary, char const* key, size_t kind, QString const& name,
  plist::dictionary_t& kept)
{
  plist::any_t const* const value = find(dictionary, key);
  // An absent key is not a wrong type. False therefore does not mean the value is there, and a
  // caller still has to find() it before std::get.
  if(!value || value->index() == kind)
    return false;
  std::fprintf(stderr, "Warning: Mailbox “%s”: ignoring “%s”, which is not of the expected type.\n",
    name.toStdString().c_str(), key);
  kept[key] = *value;
  return true;
}

void put_string(plist::dictionary_t& out, char const* key, std::optional<QString> const& value, bool only_when_not_empty = false)
{
  // An absent value leaves the key alone rather than erasing it, so a wrongly typed value kept
  // from reading stays in the output.
  if(value && !(only_when_not_empty && value->isEmpty()))
    out[key] = value->toStdString();
}

// Lays the delta with the same UUID over the dictionary, then takes out the keys it clears.
// Shipped "color" and "symbol" with a delta that sets "symbol" and clears "color" leave just the
// new "symbol". Without a UUID or a matching delta the dictionary comes back unchanged.
plist::dictionary_t amended(plist::dictionary_t const& dictionary, KsMailboxDeltas const* deltas)
{
  std::optional<QString> const uuid = string_for_key(dictionary, "uuid");
  if(!deltas || !uuid)
    return dictionary;
  auto const delta = deltas->find(*uuid);
  if(delta == deltas->end())
    return dictionary;
  plist::dictionary_t result = dictionary;
  for(auto const& [key, value] : delta->second)
    result[key] = value;
  if(plist::any_t const* const clear = find(result, "clearKeys"); clear && clear->index() == plist::kind_array) {
    // A copy, because the list lies inside result: erasing a key named "clearKeys" would otherwise
    // destroy it during the walk.
    plist::array_t const keys = std::get<plist::array_t>(*clear);
    for(plist::any_t const& key : keys) {
      if(key.index() != plist::kind_string)
        continue;
      std::string const& name = std::get<std::string>(key);
      if(name == "filter") {
        std::fprintf(stderr, "Warning: Unexpectedly found the “filter” key in a delta dictionary.\n");
        continue;
      }
      result.erase(name);
    }
  }
  // An instruction for the merge, not a property of the node, so it goes whatever its type.
  result.erase("clearKeys");
  return result;
}

} // namespace

// Builds the node and, by recursion, its subtree; each child dictionary is amended by the delta of
// its own UUID. Without an index the node goes last under its parent. Null is returned only when
// the amended "uuid" or "name" is not a text.
KsMailboxRef KsMailbox::mailboxWithDictionary(plist::dictionary_t const& dictionary, KsMailboxRef const& parent,
  std::optional<size_t> index, KsMailboxDeltas const* deltas)
{
  plist::dictionary_t const values = amended(dictionary, deltas);
  // Checked before the node is made, so that a refused dictionary leaves nothing in the tree to
  // undo.
  for(char const* key : { "uuid", "name" }) {
    plist::any_t const* const value = find(values, key);
    if(value && value->index() != plist::kind_string) {
      std::fprintf(stderr, "Warning: Skipping a mailbox whose “%s” is not a text (under “%s”).\n", key,
        parent ? parent->name().toStdString().c_str() : "the top");
      return nullptr;
    }
  }
  KsMailboxRef const node = std::make_shared<KsMailbox>(Key());
  std::optional<QString> const name = string_for_key(values, "name");
  node->_name = name ? *name : QStringLiteral("<unnamed>");
  // The dictionary as passed in, before the delta: writeDeltaToArray() compares the node with it
  // to find what the user changed.
  node->originalDictionary = dictionary;
  node->readDictionary(values);
  std::optional<QString> const uuid = string_for_key(values, "uuid");
  // A dictionary without a UUID gets a random one, in upper case and without braces. It differs at
  // each load, so no stored delta can match such a node.
  node->setUUID(uuid ? *uuid : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());

  // Before the children are built, so that they already have their ancestors when they are
  // inserted.
  if(parent)
    parent->insertMailbox(node, index ? *index : parent->numberOfSubmailboxes());

  if(plist::any_t const* const children = find(values, "mailboxes"); children && children->index() == plist::kind_array) {
    for(plist::any_t const& child : std::get<plist::array_t>(*children)) {
      if(child.index() != plist::kind_dictionary) {
        std::fprintf(stderr, "Warning: Skipping a submailbox of “%s” that is not a dictionary.\n", node->_name.toStdString().c_str());
        continue;
      }
      auto const& child_dictionary = std::get<plist::dictionary_t>(child);
      // The node that holds the UUID stays, and this child is dropped with everything under it. A
      // child without a UUID passes, as it gets a fresh one.
      if(std::optional<QString> const child_uuid = string_for_key(child_dictionary, "uuid");
         child_uuid && KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID(*child_uuid)) {
        std::fprintf(stderr, "Warning: Mailbox already exists for UUID '%s'\n", child_uuid->toStdString().c_str());
        continue;
      }
      // The child inserts itself at the end of node, which keeps the order of the list. A null
      // result means it was skipped, and the loop goes on.
      mailboxWithDictionary(child_dictionary, node, std::nullopt, deltas);
    }
  }
  else if(children) {
    std::fprintf(stderr, "Warning: Mailbox “%s”: ignoring “mailboxes”, which is not a list.\n", node->_name.toStdString().c_str());
  }

  // After the children, so that what builds on them finds them.
  bool const include_messages = bool_for_key(values, "includeSubmailboxMessages");
  // readDictionary() leaves this flag alone. The alias names each child by UUID, so setting it
  // before the loop above would have left them out.
  if(include_messages != node->includeSubmailboxMessages) {
    node->includeSubmailboxMessages = include_messages;
    node->updateAlias();
  }
  if(!wrong_type(values, "partitioningFormatString", plist::kind_string, node->_name, node->unknownKeys))
    node->partitioningFormatString = string_for_key(values, "partitioningFormatString");
  if(node->_hasRulesArray) {
    // Editing goes by UUID, so rules read without one get one now.
    node->setRules(node->rules);
    if(!KsVerifyMailboxRules(node->rules))
      KsMailboxRulesUpdate(node->rules, KsMailboxRulesUpdateOption::fillMissing);
  }
  // Stays absent on a wrong type, so that setPartitioningHeader() is not called and the kept value
  // is written back as read.
  std::optional<QString> header;
  if(!wrong_type(values, "partitioningHeader", plist::kind_string, node->_name, node->unknownKeys))
    header = string_for_key(values, "partitioningHeader");
  if(node->colorName)
    node->color = colorWithString(*node->colorName);
  // After the children exist: partitions go among them.
  if(header)
    node->setPartitioningHeader(header);
  if(node->showAccounts) {
    // Copied, because the node can outlive the map the caller's pointer leads to.
    if(deltas)
      node->initializationDeltaDicts = std::make_shared<KsMailboxDeltas const>(*deltas);
    node->updateAccountChildren();
  }
  return node;
}

// Fills the fields from the already amended values. The name must be set before, as the warnings
// use it. UUID, submailboxes, "includeSubmailboxMessages" and the partitioning keys are left to
// mailboxWithDictionary(), which reads them in its own order.
void KsMailbox::readDictionary(plist::dictionary_t const& values)
{
  for(auto const& [key, value] : values)
    if(!known_keys.contains(key))
      unknownKeys[key] = value;

  if(!wrong_type(values, "query", plist::kind_string, _name, unknownKeys))
    queryString = string_for_key(values, "query");
  if(plist::any_t const* const value = find(values, "set")) {
    set = KsMailboxSet::fromPlist(*value);
    setHoldersMayHaveChanged();
    if(!set)
      wrong_type(values, "set", plist::kind_dictionary, _name, unknownKeys);
  }
  // An absent filter becomes an empty text, so the other methods test it with isEmpty() alone.
  if(!wrong_type(values, "filter", plist::kind_string, _name, unknownKeys))
    filter = string_for_key(values, "filter").value_or(QString());
  if(!wrong_type(values, "conditions", plist::kind_dictionary, _name, unknownKeys))
    if(plist::any_t const* const value = find(values, "conditions"))
      conditions = std::get<plist::dictionary_t>(*value);
  // An absent key leaves the field as it was constructed; writeToDictionary() writes this key only
  // when it is false.
  if(plist::any_t const* const value = find(values, "filterEnabled"))
    filterEnabled = bool_value(*value);

  if(!wrong_type(values, "countKey", plist::kind_string, _name, unknownKeys))
    countKey = string_for_key(values, "countKey");
  if(!wrong_type(values, "sortOrder", plist::kind_string, _name, unknownKeys))
    storedSortOrder = string_for_key(values, "sortOrder");
  if(bool_for_key(values, "includeSubmailboxes"))
    includeSubmailboxes = true;
  // A text is a colour's name, and data is kept as bytes. At most one of the two fields is filled
  // here, and writing gives back the same kind.
  if(plist::any_t const* const value = find(values, "color")) {
    if(value->index() == plist::kind_string)
      colorName = QString::fromStdString(std::get<std::string>(*value));
    else if(value->index() == plist::kind_data)
      colorData = std::get<plist::data_t>(*value);
    else
      wrong_type(values, "color", plist::kind_string, _name, unknownKeys);
  }
  fontStyle = string_for_key(values, "fontStyle");
  useColorInMessageList = bool_for_key(values, "useColorInMessageList");
  if(!wrong_type(values, "symbol", plist::kind_string, _name, unknownKeys))
    symbol = string_for_key(values, "symbol");
  // A symbol takes precedence: with one present, the image path is not read at all.
  if(!symbol && !wrong_type(values, "imagePath", plist::kind_string, _name, unknownKeys))
    imagePath = string_for_key(values, "imagePath");
  if(plist::any_t const* const value = find(values, "isAutoShownAccount"))
    isAutoShownAccount = bool_value(*value);
  showAccounts = bool_for_key(values, "showAccounts");
  showSingleChild = bool_for_key(values, "showSingleChild");
  if(!wrong_type(values, "rules", plist::kind_array, _name, unknownKeys))
    if(plist::any_t const* const value = find(values, "rules")) {
      rules = std::get<plist::array_t>(*value);
      // Set for an empty list too, which the count of rules could not tell from no list.
      _hasRulesArray = true;
    }
  if(!wrong_type(values, "defaultState", plist::kind_dictionary, _name, unknownKeys))
    if(plist::any_t const* const value = find(values, "defaultState"))
      defaultState = std::get<plist::dictionary_t>(*value);
}

// The full form. Flags are written only when they differ from what an absent key means, which
// keeps the dictionary short. Saving a node without a UUID stops the program, since nothing could
// refer to the entry afterwards.
plist::dictionary_t KsMailbox::writeToDictionary() const
{
  if(_uuid.isEmpty()) {
    KsMailboxRef const up = parent();
    std::fprintf(stderr, "Fatal: Trying to save mailbox with no UUID (%s) Parent is (%s)\n", _name.toStdString().c_str(),
      up ? up->_name.toStdString().c_str() : "");
    std::abort();
  }
  // Starts from the keys kept at reading, and the known fields go over them. A "symbol" that was a
  // number left the field absent, so put_string() skips it and the number goes out as it came.
  plist::dictionary_t out = unknownKeys;
  out["uuid"] = _uuid.toStdString();
  out["name"] = _name.toStdString();
  if(KsMailboxRef const up = parent())
    out["parentUUID"] = up->UUID().toStdString();
  put_string(out, "query", queryString, true);
  if(set)
    out["set"] = set->toPlist();
  put_string(out, "filter", filter, true);
  if(conditions)
    out["conditions"] = *conditions;
  if(!filterEnabled)
    out["filterEnabled"] = false;
  // Written even when empty: effectiveCountKey() takes an empty key as the node's own, while an
  // absent one passes the question to the parent.
  put_string(out, "countKey", countKey);
  put_string(out, "sortOrder", storedSortOrder);
  if(includeSubmailboxes)
    out["includeSubmailboxes"] = true;
  if(includeSubmailboxMessages)
    out["includeSubmailboxMessages"] = true;
  if(colorName)
    out["color"] = colorName->toStdString();
  else if(colorData)
    out["color"] = *colorData;
  put_string(out, "fontStyle", fontStyle);
  if(useColorInMessageList)
    out["useColorInMessageList"] = true;
  put_string(out, "symbol", symbol);
  put_string(out, "imagePath", imagePath);
  if(showAccounts)
    out["showAccounts"] = true;
  if(showSingleChild)
    out["showSingleChild"] = true;
  if(!rules.empty())
    out["rules"] = rules;
  put_string(out, "partitioningFormatString", partitioningFormatString);
  put_string(out, "partitioningHeader", partitioningHeader);
  return out;
}

// Goes through the whole subtree, a parent before its children. Other nodes add no entry
// themselves, but smart mailboxes under them are still found.
void KsMailbox::writeToArray(plist::array_t& out) const
{
  if(isSmartMailbox())
    out.push_back(writeToDictionary());
  for(KsMailboxRef const& child : _children)
    child->writeToArray(out);
}

// Writes what sets each node apart from its original dictionary. The root and its direct children
// get no entry, but the walk goes on below them. A smart mailbox gives just its UUID and place, as
// writeToArray() holds the rest.
void KsMailbox::writeDeltaToArray(plist::array_t& out) const
{
  KsMailboxRef const up = parent();
  if(up && up->parent()) {
    bool const smart = isSmartMailbox();
    plist::dictionary_t const full = smart ? plist::dictionary_t() : writeToDictionary();
    plist::dictionary_t delta;
    if(smart)
      delta["uuid"] = _uuid.toStdString();
    else
      delta = full;

    // The place is the UUID of the sibling before. In the order A, B, C, node B stores A's UUID
    // and A stores an empty text, meaning first. A first smart mailbox under a smart parent
    // without partitions or shown accounts stores nothing.
    if(up->sortOrder() == "manual" || smart) {
      KsMailboxRef const before = up->mailboxBeforeMailbox(*this);
      if(before)
        delta["previousUUID"] = before->UUID().toStdString();
      else if(!(smart && up->isSmartMailbox() && !up->partitioningHeader && !up->shouldShowAccounts()))
        delta["previousUUID"] = std::string();
    }

    if(originalDictionary) {
      for(auto it = delta.begin(); it != delta.end();) {
        // The UUID is kept even though it is equal, because the delta is matched by it.
        // "showAccounts" is compared as a truth value: a shipped "yes" and the node's true have
        // different types but mean the same.
        plist::any_t const* const shipped = it->first == "uuid" ? nullptr : find(*originalDictionary, it->first.c_str());
        bool const same = shipped && (it->first == "showAccounts" ? bool_value(*shipped) == bool_value(it->second) : *shipped == it->second);
        it = same ? delta.erase(it) : std::next(it);
      }
    }
    delta.erase("parentUUID");

    // Leaving a key out of the delta means unchanged, so a removal has to be listed. If the
    // original has "symbol" and the node has none, "symbol" goes into "clearKeys", and amended()
    // erases it at the next load.
    if(!smart && originalDictionary) {
      plist::array_t clear;
      // What the shipped form has and the node no longer has; keys dropped
      // above for being equal are not cleared.
      for(auto const& [key, value] : *originalDictionary)
        if(!full.contains(key) && !never_cleared.contains(key))
          clear.push_back(key);
      if(!clear.empty())
        delta["clearKeys"] = std::move(clear);
    }
    // One key is the UUID alone: nothing differs, so no entry is written.
    if(delta.size() > 1)
      out.push_back(std::move(delta));
  }
  for(KsMailboxRef const& child : _children)
    child->writeDeltaToArray(out);
}

// Indexes the stored deltas by UUID for amended(). Elements that are not dictionaries or have no
// UUID are passed over, and a null array gives an empty map.
KsMailboxDeltas DeltaDictsFromArray(plist::array_t const* array)
{
  KsMailboxDeltas result;
  if(!array)
    return result;
  for(plist::any_t const& element : *array) {
    if(element.index() != plist::kind_dictionary)
      continue;
    auto const& delta = std::get<plist::dictionary_t>(element);
    std::optional<QString> const uuid = string_for_key(delta, "uuid");
    if(!uuid)
      continue;
    // An entry with just a UUID and a place has no values to amend and is dropped. With a third
    // key, say "color", the entry is kept whole, its "previousUUID" included.
    if(delta.size() <= 2 && delta.contains("previousUUID"))
      continue;
    // Of two deltas with one UUID the later replaces the earlier; they are not merged.
    result[*uuid] = delta;
  }
  return result;
}
