// The program's entry: one process per client connection, started by the super-server
// with the connection on fd 0 and fd 1 and the source mode as its one argument.
#include "process/startup.h"

int main(int argc, char** argv) { return kv::runProcess(argc, argv); }
