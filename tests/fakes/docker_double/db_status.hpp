// record_db_status: the `status` column of one row of a SQLite file, read
// only, at the moment of a call.
#pragma once

#include "pyjson.hpp"

namespace fake_docker {

// {"db": PATH, "table": T (deployments), "id": ID}: the status, or null on any
// error or when the row is absent.
Json read_db_status(const Json& spec);

}  // namespace fake_docker
