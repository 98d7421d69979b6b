/*
 * Passes the process arguments to the command line and returns its exit code.
 */
#include "pellor_tessel/cli/cli.hpp"

int main(int argc, char** argv) {
  return pellor_tessel::cli::entrypoint(argc, argv);
}
