#include "app/runner.hpp"

namespace depthwarden::runner {

int run_program(int, char**) { return 1; }

}  // namespace depthwarden::runner
