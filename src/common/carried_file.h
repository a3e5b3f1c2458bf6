// Files built with the program and carried inside it (a library, a helper program),
// so that the program stays one file, the one that is started and that an update
// replaces; and their unpacking into sealed memory files at run time.
#pragma once

#include <atomic>

#include "common/result.h"

// Declares the bytes of a carried file: the build's `lumenfold_carry_file` puts them
// between the symbols NAME and NAME_end.
#define LUMENFOLD_CARRIED_FILE(name)        \
  extern "C" const unsigned char name[];    \
  extern "C" const unsigned char name##_end[];

namespace lumenfold {

struct CarriedFile {
  const char* name;  // the memory file's name, seen as "/memfd:NAME" in /proc
  // The bytes, in the program's read-only data (see `unpack_carried_file`).
  const unsigned char* begin;
  const unsigned char* end;
  bool executable;  // a program to run: its memory file may be executed where the system asks
};

// The file's bytes in a new memory file, sealed against every change (written,
// shrunk, grown or unsealed), close-on-exec: its descriptor, or the errno of what
// failed. The program's own pages of the bytes are given back once copied, to be
// read from its file again if ever needed (which would zero any other memory).
Result<int, int> unpack_carried_file(const CarriedFile& file);

// The file unpacked at its first use and kept open in `kept` (-1 until then) for the
// process's life: its descriptor, or the errno of why it can't be had (not kept: the
// next use tries again). Uses that race to the first unpack keep one file.
Result<int, int> kept_carried_file(const CarriedFile& file, std::atomic<int>& kept);

}  // namespace lumenfold
