// trunnelvaskorp: replaces the client addresses of a Common Log Format access
// log by their reverse DNS names.
#include "app/program.h"

int main(int argc, char** argv) { return tvk::ProgramMain(argc, argv); }
