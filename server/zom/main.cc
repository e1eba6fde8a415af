// tessaryn-backend: the HTTP service that holds all product logic.
#include "backend.h"

int main(int argc, char** argv) { return zom::run_backend(argc, argv); }
