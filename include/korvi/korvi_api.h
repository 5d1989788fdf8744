// The whole application interface of the KORVI runtime in one include: initialisation and the
// ways out, status from the client, progress, checkpoints, critical sections, trickle messages
// and uploads, the init data record, logical file names and the error codes.
// An application initialises once (korvi_init, korvi_init_parallel or korvi_init_options)
// and ends with korvi_finish or korvi_temporary_exit. korvi/korvi.h alone is the C interface.
#pragma once

#include "korvi/korvi.h"
#include "korvi/error_codes.h"
#include "korvi/init_data.h"
#include "korvi/logical_names.h"
#include "korvi/app_calls.h"
#include "korvi/runtime_init.h"
