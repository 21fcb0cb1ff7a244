// zedka: the desktop token manager.
#include "ZedkaRun.h"

int main(int argc, char** argv)
{
    return runZedka(argc, argv, ZedkaRunHooks());
}
