#include "platform/media/asset_writer.h"
