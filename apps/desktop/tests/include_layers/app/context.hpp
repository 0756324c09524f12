#include "bridge/registry.hpp"
#include "search/search.hpp"
