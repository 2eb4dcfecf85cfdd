#include "startup/Startup.h"

int main(int argc, char** argv) { return kx::RuntimeMain(argc, argv); }
