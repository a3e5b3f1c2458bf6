// The optimizer's core run, exposed for the library's own tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "evaluate.h"

namespace brimvale {

// Runs the reductions and trials over `raster` and returns the winning trial with
// its final IDAT data, or nothing. `submissions`, when given, receives the
// description of every image submitted as a trial, in order.
// The run holds `raster` only as long as it needs it: a caller that hands over its
// last reference lets the raster go once a reduction has replaced it.
std::optional<TrialCandidate> optimize_raster(RasterRef raster, const PngOptimizeOptions& options,
                                              std::shared_ptr<Deadline> deadline,
                                              std::vector<std::string>* submissions = nullptr);

}  // namespace brimvale
