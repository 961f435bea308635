// main.cpp - the program's entry; all of it lives in control/.
#include "control/control.h"

int main(int argc, char **argv) { return untwine_main(argc, argv); }
