// The driver's own alarm evaluation after each round.
#include "kaldrix.h"

void KALDRIX::RunCheckThreshold() {}
