#include "app/context.hpp"
#include "search/commands.hpp"
