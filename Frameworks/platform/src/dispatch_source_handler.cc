#include "dispatch_source_handler.h"

namespace vez::dispatch::detail {

source_handler_t::source_handler_t(block_t handler) : _handler(std::make_shared<block_t const>(std::move(handler)))
{
}

void source_handler_t::call()
{
  std::shared_ptr<block_t const> block;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if(_cancelled)
      return;
    block = _handler;
  }
  if(*block)
    (*block)();
}

std::shared_ptr<block_t const> source_handler_t::cancel()
{
  std::lock_guard<std::mutex> lock(_mutex);
  if(_cancelled.exchange(true))
    return nullptr;
  return std::move(_handler);
}

} // namespace vez::dispatch::detail
