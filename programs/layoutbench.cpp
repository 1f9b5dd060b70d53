// layoutbench: the fixed region bench scene. All of it lives in the core library.
#include "layoutbench.h"

int main(int argc, char** argv)
{
    return layoutbenchMain(argc, argv);
}
