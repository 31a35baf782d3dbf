/*
 * Keeps one process-wide pointer to the selection source, null until set_shared() stores one, and
 * never deletes it.
 */
#include "mailbox_selection.h"

namespace {

KsMailboxSelectionSource*& shared_source()
{
  static KsMailboxSelectionSource* source = nullptr;
  return source;
}

} // namespace

KsMailboxSelectionSource* KsMailboxSelectionSource::shared()
{
  return shared_source();
}

void KsMailboxSelectionSource::set_shared(KsMailboxSelectionSource* source)
{
  shared_source() = source;
}
