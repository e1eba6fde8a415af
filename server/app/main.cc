// tessaryn-backend: the HTTP service that holds all product logic.
#include <sys/stat.h>

#include "app/backend.h"

int main(int argc, char** argv) {
  // Everything the backend creates (databases, their -wal/-shm files, backups, key and state files)
  // is private to the user from the start.
  ::umask(077);
  return zom::run_backend(argc, argv);
}
