// The hazeview executable: one process per client request, started by the listener with
// six identity numbers and the request text; the connection is standard output.
#include "server/stages.h"

int main(int argc, char** argv) { return hazeview::run_server(argc, argv); }
