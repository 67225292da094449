/*
 * Hands the command line to engine_main and exits with its result.
 */
#include "cli/command_table.hpp"

int main(int argc, char** argv) { return kelv::engine_main(argc, argv); }
