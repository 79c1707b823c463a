/*
 * Hands the command line to run_program and returns its result as the exit status.
 */
#include "app/runner.hpp"

int main(int argc, char** argv) { return depthwarden::runner::run_program(argc, argv); }
