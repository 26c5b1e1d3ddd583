// Placeholder translation unit; the engine's sources follow.
#include "engine/runtime.h"
#include "php.h"
#include "php_info.h"
