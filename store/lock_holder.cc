// Opens the DuckDB database named by argv[1], writes "ready\n" to standard output, and keeps the
// database open until standard input ends.
#include <duckdb.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  duckdb_database db = nullptr;
  if (duckdb_open(argv[1], &db) != DuckDBSuccess) return 1;
  if (write(1, "ready\n", 6) != 6) return 1;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  duckdb_close(&db);
  return 0;
}
