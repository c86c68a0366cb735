/* The limit for the store benchmark: the same operations as the script,
 * straight on liblmdb. One transaction per operation: NSET puts (each
 * committed), then NGET gets over those keys.
 * Usage: lmdb_bench DIR NSET NGET; prints "set OPS" and "get OPS" (ops/s). */
#include <lmdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The monotonic clock ignores changes to the wall time, so only the difference between two calls
   has a meaning. */
static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void check(int rc, const char* what) {
  if (rc != 0) {
    fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DIR NSET NGET\n", argv[0]);
    return 2;
  }
  int nset = atoi(argv[2]);
  int nget = atoi(argv[3]);
  MDB_env* env;
  MDB_txn* txn;
  MDB_dbi dbi;
  check(mdb_env_create(&env), "mdb_env_create");
  check(mdb_env_set_maxdbs(env, 10), "mdb_env_set_maxdbs");
  /* 1 << 30 is 1 GiB, the upper bound on the stored data; a put that finds the map full fails, and
     check() ends the run. */
  check(mdb_env_set_mapsize(env, (size_t)1 << 30), "mdb_env_set_mapsize");
  check(mdb_env_open(env, argv[1], 0, 0644), "mdb_env_open");
  check(mdb_txn_begin(env, NULL, 0, &txn), "mdb_txn_begin");
  check(mdb_dbi_open(txn, NULL, MDB_CREATE, &dbi), "mdb_dbi_open");
  check(mdb_txn_commit(txn), "mdb_txn_commit");

  /* Each slot holds 16 characters and the terminator: i = 7 gives key0000000000007. The keys are
     formatted before the clock starts, so the set rate leaves that work out. */
  char(*keys)[17] = malloc((size_t)nset * sizeof *keys);
  for (int i = 0; i < nset; i++)
    snprintf(keys[i], sizeof keys[i], "key%013d", i);
  char value[100];
  memset(value, 'v', sizeof value);

  double start = now();
  for (int i = 0; i < nset; i++) {
    MDB_val k = {16, keys[i]}, v = {sizeof value, value};
    /* The environment was opened without flags, so each commit flushes to disk and the set rate
       includes that wait. */
    check(mdb_txn_begin(env, NULL, 0, &txn), "mdb_txn_begin");
    check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  double setTime = now() - start;

  size_t total = 0;
  start = now();
  for (int i = 0; i < nget; i++) {
    /* The index wraps when NGET exceeds NSET: with 1000 keys, get 1000 reads keys[0] again. */
    MDB_val k = {16, keys[i % nset]}, v;
    check(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn), "mdb_txn_begin");
    /* v points into the map and holds only until the transaction ends, so its size is read before
       the abort. */
    if (mdb_get(txn, dbi, &k, &v) == 0) total += v.mv_size;
    mdb_txn_abort(txn);
  }
  double getTime = now() - start;
  /* A failed get adds nothing, so one miss shows here: 10 gets must total 1000 bytes. */
  if (total != (size_t)nget * sizeof value) {
    fprintf(stderr, "wrong total %zu\n", total);
    return 1;
  }
  printf("set %.0f\nget %.0f\n", nset / setTime, nget / getTime);
  mdb_env_close(env);
  free(keys);
  return 0;
}
