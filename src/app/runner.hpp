#pragma once

namespace depthwarden::runner {

// The program's main body: start-up, logging and the symbol loop. Returns the process exit status.
int run_program(int argc, char** argv);

}  // namespace depthwarden::runner
