// The record store where the build has one (SQLite and libpq; SQLite alone
// on Windows); elsewhere (a Windows build without SQLite) only its name, so
// code that holds a pointer to one builds the same and simply never opens it.
#pragma once

#ifdef PELMORA_RECORDS
#ifdef _WIN32
#undef Yield  // winbase.h's empty Yield() would eat RecordStore::Yield
#endif
#include "records/RecordStore.h"
#else
namespace pelmora::records {
class RecordStore {
 public:
  virtual ~RecordStore() = default;
};
}  // namespace pelmora::records
#endif
