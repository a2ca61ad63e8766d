/*
 * Starts the program by passing the command line to desktop_main.
 */
#include "corvane/shell/core/startup.h"

int main(int argc, char** argv) { corvane::desktop::desktop_main(argc, argv); }
