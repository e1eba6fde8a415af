// tessaryn-backend: the HTTP service that holds all product logic.
#include "app/backend.h"

int main(int argc, char** argv) { return zom::run_backend(argc, argv); }
