#include "machine/Bundle.h"
#include "startup/Startup.h"

// Marks this executable as the runtime: kxbind binds programs to nothing else.
[[gnu::used, gnu::section(KX_RUNTIME_MARK_SECTION)]] extern const char kxRuntimeMark[] =
    "Korvex terminal runtime";

int main(int argc, char** argv) { return kx::RuntimeMain(argc, argv); }
