// Zopfli's slices compressed in processes of their own: the optimizer's slice
// compressor (brimvale::ZopfliSliceCompressor) for PNG at the best compression.
// Zopfli does not check its allocations, and a refused one crashes it: in a process
// of its own, the compressor program (src/zopfli_compressor/) this one carries, a
// crash, an abort or an out-of-memory kill fails only the job, in words.
#pragma once

#include <string>

#include <brimvale/brimvale.h>

#include "common/child_process.h"
#include "pipeline/helper_action.h"
#include "pipeline/zopfli_request.h"

namespace lumenfold {

// The compressor program's name: its memory file's and its own (argv[0]).
inline constexpr const char* kZopfliCompressorProgram = "lumenfold-zopfli-compressor";

// The slice compressed in a fresh process of the compressor program, started on
// the calling thread, which waits for it. Where the system starts no more processes
// while other helpers of this process run (pipeline/helper_process.h), it waits for
// one of them to end and tries again; with none running, it tries again for a
// moment (a process just ended is released a moment later), then the slice fails;
// a start that finds no descriptor for its files waits the same way. Its failures are the optimizer's
// errors in the job's words: OutOfMemory, or Other with a refusal's whole text
// ("Couldn't compress the image: the Zopfli compressor …."), shown as it stands.
brimvale::Result<brimvale::ZopfliSliceStream> compress_zopfli_slice_apart(const brimvale::ZopfliSlice& slice);

// The words of a compressor's process that failed, after "Couldn't compress the image: ".
std::string zopfli_child_failure_text(const ChildFailure& failure);

// Tests: the compressor program started from a path in place of the one carried
// (empty: the carried one again), and what it does before its work (only the test
// builds' compressor can; the shipped one ignores it). Set them while no
// compression runs.
void set_zopfli_compressor_program(std::string path);
void set_zopfli_compressor_action(ZopfliCompressorAction action);

}  // namespace lumenfold
