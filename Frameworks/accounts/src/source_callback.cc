/*
 * Gives the listener interface its virtual destructor, defined out of line.
 */
#include "source_callback.h"

namespace ks {

source_callback_base_t::~source_callback_base_t() = default;

} // namespace ks
