// The unit's data record, as the driver names it: its layout and signal table live in the one
// public description that the agent, the bench and the tests share.
#pragma once

#include <kaldrix/record.h>
