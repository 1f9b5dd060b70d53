// smilplay: the presentation player. All of it lives in the core library.
#include "smilplay.h"

int main(int argc, char** argv)
{
    return smilplayMain(argc, argv);
}
