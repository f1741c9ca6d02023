#include "shell/run.h"

int main(int argc, char** argv) { return zelvane::shell::run(argc, argv); }
