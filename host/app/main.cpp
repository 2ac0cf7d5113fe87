#include "host/app/modes.h"

int main(int argc, char** argv) { return tarvo::host_main(argc, argv); }
