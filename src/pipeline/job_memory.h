// The memory bound of one job, stated once: what an image_info call, a
// compress_image call, or the desktop's open document with its renders may hold at
// once beyond what the idle process holds, how much each step of a job takes, and
// the refusals of a job that would pass its bound, before anything is allocated.
// The model lies in files of one idea each:
//   job_limits.h   the process's limits and facts, and the bounds they set;
//   job_steps.h    what each step of a job holds, and the threads it starts;
//   job_fit.h      whether a job of a shape fits, and with how many of the pool's workers;
//   job_refusal.h  what a job that doesn't fit is told, with the choices that would.
#pragma once

#include "pipeline/job_fit.h"
#include "pipeline/job_limits.h"
#include "pipeline/job_refusal.h"
#include "pipeline/job_steps.h"
#include "pipeline/parallel_pool.h"
