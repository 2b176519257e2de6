// The record store where the build has one (SQLite and libpq); elsewhere
// (the Windows build) only its name, so code that holds a pointer to one
// builds the same and simply never opens it.
#pragma once

#ifdef PELMORA_RECORDS
#include "records/RecordStore.h"
#else
namespace pelmora::records {
class RecordStore {
 public:
  virtual ~RecordStore() = default;
};
}  // namespace pelmora::records
#endif
