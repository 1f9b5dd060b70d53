// layoutbench: the fixed region bench scene. All of it lives in the core library.
#include "layoutbench.h"

int main()
{
    return layoutbenchMain();
}
