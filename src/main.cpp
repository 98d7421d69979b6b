#include <cstring>

#include "pellor_tessel/archive/reader.hpp"
#include "pellor_tessel/cli/cli.hpp"

int main(int argc, char** argv) {
  // The confined archive reader is this program started again with a hidden first argument.
  if (argc > 1 && std::strcmp(argv[1], pellor_tessel::archive::HELPER_ARGUMENT) == 0)
    return pellor_tessel::archive::helper_main(argc, argv);
  return pellor_tessel::cli::entrypoint(argc, argv);
}
