#include "platform/graphics/color_space.h"
