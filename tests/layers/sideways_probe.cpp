// Pretends to stand in the platform layer and reaches sideways into the
// commands, a layer below the shell that the platform layer may not use.
#include <commands/mod.h>
