#include "encode/frame_conversion.h"
