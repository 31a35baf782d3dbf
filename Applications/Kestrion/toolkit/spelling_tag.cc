#include "spelling_tag.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include <mutex>

namespace vez::toolkit {
namespace {

std::mutex closer_mutex;

close_spell_document_t& closer()
{
  static close_spell_document_t function;
  return function;
}

} // namespace

void set_spell_document_closer(close_spell_document_t function)
{
  std::lock_guard lock(closer_mutex);
  closer() = std::move(function);
}

spelling_tag_t::helper_t::~helper_t()
{
  if(!open)
    return;
  QCoreApplication* const application = QCoreApplication::instance();
  if(!application)
    return; // no main loop left to close it in: the process is ending
  // A queued call of Qt's loop runs in every turn of it, nested dialogs and
  // the core's waits included, as the spell checker's own calls do.
  std::int64_t const closed = tag;
  QMetaObject::invokeMethod(application, [closed] {
    close_spell_document_t function;
    {
      std::lock_guard lock(closer_mutex);
      function = closer();
    }
    if(function)
      function(closed);
  }, Qt::QueuedConnection);
}

} // namespace vez::toolkit
