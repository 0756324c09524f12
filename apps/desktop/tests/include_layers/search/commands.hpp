#include "start/setup.hpp"
