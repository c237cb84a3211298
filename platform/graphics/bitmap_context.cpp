#include "platform/graphics/bitmap_context.h"
