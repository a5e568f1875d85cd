// SPDX-License-Identifier: MIT
#include "entry.h"

int main(int argc, char **argv)
{
    return korvane::runMain(argc, argv);
}
