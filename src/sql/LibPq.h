// The PostgreSQL client library, loaded on first use. Linking it would load
// it and the twenty libraries it needs (Kerberos, LDAP, GnuTLS, ...) into
// every process at start-up, scripts that never connect included; that cost
// milliseconds and megabytes on each start.
#pragma once

#include <libpq-fe.h>

#include <string>

// One pointer per libpq function used, named as the function.
struct LibPq {
// clang-format off
#define ISLE_LIBPQ_FUNCTIONS(F) \
  F(PQclear) \
  F(PQcmdStatus) \
  F(PQcmdTuples) \
  F(PQconnectPoll) \
  F(PQconnectStartParams) \
  F(PQconninfoFree) \
  F(PQconninfoParse) \
  F(PQconsumeInput) \
  F(PQenterPipelineMode) \
  F(PQerrorMessage) \
  F(PQfinish) \
  F(PQflush) \
  F(PQfname) \
  F(PQfreemem) \
  F(PQftype) \
  F(PQgetResult) \
  F(PQgetisnull) \
  F(PQgetlength) \
  F(PQgetvalue) \
  F(PQisBusy) \
  F(PQnfields) \
  F(PQntuples) \
  F(PQpipelineSync) \
  F(PQresultErrorField) \
  F(PQresultErrorMessage) \
  F(PQresultStatus) \
  F(PQsendQueryParams) \
  F(PQsetNoticeProcessor) \
  F(PQsetnonblocking) \
  F(PQsocket) \
  F(PQstatus)
// clang-format on
#define ISLE_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
  ISLE_LIBPQ_FUNCTIONS(ISLE_LIBPQ_POINTER)
#undef ISLE_LIBPQ_POINTER
};

// The loaded library, or nullptr with *error set when it cannot be loaded
// (then every later call tries again). Called on a task's thread; tasks run
// one per process, but the load is guarded all the same.
const LibPq* loadLibPq(std::string* error);

// The library once loadLibPq has succeeded; only code reached through a
// Postgres object, which cannot exist before, calls it.
extern const LibPq* libpq;
