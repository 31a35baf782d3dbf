#pragma once
// Finding generated elements by marker identifier lives with the message
// model, which rebuilds a draft's embedded HTML segments with it.
#include <VezMIME/html_enclosing.h>
