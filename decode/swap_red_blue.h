// The red/blue exchange of 24-bit rows lives with the sample converter, which the strip readers share it with.
#pragma once

#include "output/swap_red_blue.h"
