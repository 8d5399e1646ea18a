/*
 * Passes the command line to VTHelperMain and exits with its result.
 */
#include "VTHelperMain.h"

int main(int argc, char** argv) { return VTHelperMain(argc, argv); }
