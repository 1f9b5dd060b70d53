// The helpers every module used to find here, now in modules of their own:
// text conversion (textConvert.h), the player's console lines (output.h) and
// XML files read safely (xmlFile.h). Include those; this header only keeps
// older includes working.
#pragma once

#include "output.h"
#include "textConvert.h"
#include "xmlFile.h"
