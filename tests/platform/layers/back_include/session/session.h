// Allowed: a session includes the transport below it.
#pragma once
#include "transport/link.h"
