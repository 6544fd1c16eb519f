// placeholder: kernels of this file are being written
#include "markup/markup.h"
