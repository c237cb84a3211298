#include "platform/graphics/image_source.h"
