// vorn-compare: compares two runs of vorn-tests from their JSON reports.

#include "vorn/compare/command.hpp"

int main(int argc, char** argv) { return vorn::compare::run_command(argc, argv); }
