/*
 * Hands the process arguments to the driver and returns its exit status.
 */
#include "vorn/driver/command.hpp"

int main(int argc, char** argv) { return vorn::driver::run_command(argc, argv); }
