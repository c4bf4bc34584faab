// A transport header that reaches up into the session: the checker must name this line.
#pragma once
#include "session/session.h"
