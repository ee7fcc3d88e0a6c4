/*
 * Hands the command line to `program_main` and returns its exit code.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return quillan::program_main(argc, argv); }
