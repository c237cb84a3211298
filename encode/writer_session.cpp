#include "encode/writer_session.h"
